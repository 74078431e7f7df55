// The documentation model and example filling, on two small records of the test's own.

#include "internal/config/encoder/doc.h"

#include <gtest/gtest.h>

namespace halyx::encoder {

struct Login;
struct Site;

struct Login {
  std::string Host;
  int64_t Port = 0;
  std::vector<std::string> Keys;
  const encoder::Doc* Doc() const;
};

struct Site {
  std::string Name;
  std::shared_ptr<Login> Main;
  std::vector<Login> Logins;
  std::map<std::string, Login> ByZone;
  const encoder::Doc* Doc() const;
};

// The keys passed to `f` must match the entry names in Login::Doc, because populateNestedExamples
// looks up each field's entry by that key.
template <>
struct RecordFields<Login> {
  template <class F>
  static void Visit(Login& r, F&& f) {
    f("host", r.Host);
    f("port", r.Port);
    f("keys", r.Keys);
  }
};
template <>
struct RecordFields<Site> {
  template <class F>
  static void Visit(Site& r, F&& f) {
    f("name", r.Name);
    f("main", r.Main);
    f("logins", r.Logins);
    f("by_zone", r.ByZone);
  }
};

// Builds an entry with only a name and a description; its examples are added afterwards through
// Fields.
encoder::Doc Entry(std::string name, std::string description) {
  encoder::Doc d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  return d;
}

const Doc* Login::Doc() const {
  // A function-local static makes every call return the same node. "port" appears twice to test
  // that the last entry wins, and the first "port" entry holds two examples: index 0 gives 2222,
  // and index 1 or higher gives 22.
  static const encoder::Doc doc = [] {
    encoder::Doc d;
    d.Type = "Login";
    d.Fields = {Entry("host", "the host\nan address"), Entry("port", "the port"),
                Entry("keys", "key files"), Entry("port", "the port, again\nsecond line")};
    d.Fields[0].AddExample("", std::string("192.0.2.1"));
    d.Fields[1].AddExample("", int64_t{2222});
    d.Fields[1].AddExample("", int64_t{22});
    d.Fields[2].AddExample("", std::vector<std::string>{"~/.ssh/id_rsa"});
    return d;
  }();
  return &doc;
}

const encoder::Doc* Site::Doc() const {
  static const encoder::Doc doc = [] {
    encoder::Doc d;
    d.Type = "Site";
    // The third entry has an empty Name, which Entry("") must not return. "logins" and "by_zone"
    // have no entry, so those fields are only recursed into.
    d.Fields = {Entry("name", "the name"), Entry("main", "main login"), encoder::Doc{}};
    d.Fields[0].AddExample("", std::string("example-site"));
    // The "main" example is a shared_ptr<Login>, so getExample<Login> follows it and
    // getExample<shared_ptr<Login>> returns it as it is.
    auto main = std::make_shared<Login>();
    main->Host = "198.51.100.7";
    d.Fields[1].AddExample("", main);
    return d;
  }();
  return &doc;
}

TEST(DocTest, DescribeAndField) {
  const Doc& d = *Login{}.Doc();
  struct Row {
    std::string field;
    bool short_form;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {"host", false, "the host\nan address"},
           {"host", true, "the host"},
           {"port", false, "the port, again\nsecond line"},  // the last entry of the name wins
           {"port", true, "the port, again"},
           {"missing", false, ""},
           {"missing", true, ""},
       }) {
    SCOPED_TRACE(row.field + (row.short_form ? " short" : ""));
    EXPECT_EQ(d.Describe(row.field, row.short_form), row.want);
  }
  EXPECT_EQ(d.Field(0), &d.Fields[0]);
  // Fields holds four entries, so 3 is the last valid index.
  EXPECT_EQ(d.Field(3), &d.Fields[3]);
  EXPECT_EQ(d.Field(4), nullptr);
  EXPECT_EQ(d.Field(-1), nullptr);
  EXPECT_EQ(Site{}.Doc()->Entry(""), nullptr);  // the undocumented entry is named by nothing
}

TEST(DocTest, GetDocAndIsEmpty) {
  std::shared_ptr<Login> absent;
  EXPECT_EQ(getDoc(absent), Login{}.Doc());
  EXPECT_EQ(getDoc(std::string("x")), nullptr);

  EXPECT_TRUE(isEmpty(std::string()));
  EXPECT_TRUE(isEmpty(int64_t{0}));
  EXPECT_TRUE(isEmpty(std::map<std::string, std::string>{}));
  EXPECT_TRUE(isEmpty(std::vector<int>{}));
  EXPECT_TRUE(isEmpty(absent));
  EXPECT_FALSE(isEmpty(std::make_shared<Login>()));
  EXPECT_FALSE(isEmpty(int64_t{3}));
  EXPECT_FALSE(isEmpty(std::vector<int>{0}));
}

TEST(DocTest, GetExample) {
  const Doc* port = Login{}.Doc()->Entry("port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(getExample<int64_t>(port, 0), 2222);
  EXPECT_EQ(getExample<int64_t>(port, 5), 22);                // lowered to the last example
  EXPECT_EQ(getExample<std::string>(port, 0), std::nullopt);  // another type
  EXPECT_EQ(getExample<int64_t>(nullptr, 0), std::nullopt);
  // The "keys" example is a vector of strings, so asking for a string finds nothing.
  EXPECT_EQ(getExample<std::string>(Login{}.Doc()->Entry("keys"), 0), std::nullopt);

  // A reference is followed for a target that is not one, and kept for one that is.
  const Doc* main = Site{}.Doc()->Entry("main");
  auto value = getExample<Login>(main, 0);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->Host, "198.51.100.7");
  auto ref = getExample<std::shared_ptr<Login>>(main, 0);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ((*ref)->Host, "198.51.100.7");
}

// Populate(1) runs PopulateReference<Site>. Site's own node has no examples, so the record is kept
// and populateNestedExamples fills it. "name" and "main" come from their entries. Each Login in
// the list and the map takes index 1: host is lowered to its only example, and port takes 22.
TEST(DocTest, PopulateFillsNestedContentOnce) {
  auto site = std::make_shared<Site>();
  site->Logins.resize(2);
  site->Logins[1].Host = "kept.example";
  site->ByZone["az1"] = Login{};
  Doc doc;
  doc.AddExample("site", site);
  doc.Examples[0]->Populate(1);

  EXPECT_EQ(site->Name, "example-site");
  // References are not followed, so the main login is set but not filled further.
  ASSERT_NE(site->Main, nullptr);
  EXPECT_EQ(site->Main->Host, "198.51.100.7");
  EXPECT_EQ(site->Main->Port, 0);
  // Lists and maps of records are filled element by element, with the example at index 1.
  for (const Login& l : {site->Logins[0], site->Logins[1], site->ByZone["az1"]}) {
    EXPECT_EQ(l.Host, "192.0.2.1");
    EXPECT_EQ(l.Port, 22);
    EXPECT_EQ(l.Keys, std::vector<std::string>{"~/.ssh/id_rsa"});
  }

  // A second Populate does nothing, even with another depth.
  site->Name = "changed";
  doc.Examples[0]->Populate(0);
  EXPECT_EQ(site->Name, "changed");
  EXPECT_EQ(site->Logins[0].Port, 22);
}

// A non-reference value gets no populate function, so Populate leaves it as given.
TEST(DocTest, PopulateOfAPlainValueChangesNothing) {
  Doc doc;
  doc.AddExample("plain", std::string("as given"));
  doc.Examples[0]->Populate(0);
  EXPECT_EQ(std::any_cast<std::string>(doc.Examples[0]->GetValue()), "as given");
  EXPECT_EQ(doc.Examples[0]->Name, "plain");
}

}  // namespace halyx::encoder

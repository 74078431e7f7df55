#pragma once
// The documentation model of configuration records: per field its key, the type shown to
// users, the format version it exists since, a description, allowed values and examples;
// per record where it is used and whole example configurations.
//
// C++ has no run-time reflection, so a record type takes part in example filling by
// specialising `RecordFields<R>`: a visitor over its documented fields in declaration
// order. A type documents itself by a member `const Doc* Doc() const` (the `Documented`
// concept); the documentation of a type is the same object on every call.
//
// Thread safety: documentation trees are built once and read-only afterwards. An
// `Example` guards its value with a read/write lock and fills it at most once
// (`Populate`); concurrent callers of `Populate` wait for the one that fills it.

#include <any>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halyx::encoder {

struct Doc;

// Where a record is used as a field of another record.
struct Appearance {
  std::string TypeName;   // the using record
  std::string FieldName;  // the key of the field in it
};

// One example value, often a reference (shared_ptr) to a record.
class Example {
 public:
  // The value is kept as given; `Populate` knows how to fill it because the type is known
  // here.
  template <class T>
  static std::shared_ptr<Example> Make(std::string name, T value);

  // Fills the example value once; later calls do nothing.
  void Populate(int depth);
  // The value, read under the read lock.
  std::any GetValue() const;

  const std::string Name;

 private:
  Example(std::string name, std::any value, std::function<void(Example&, int)> populate)
      : Name(std::move(name)), value_(std::move(value)), populate_fn_(std::move(populate)) {}

  std::once_flag populate_;
  mutable std::shared_mutex valueMutex_;
  std::any value_;
  std::function<void(Example&, int)> populate_fn_;

  template <class R>
  friend void PopulateReference(Example& example, int depth);
};
using ExamplePtr = std::shared_ptr<Example>;

// One documentation node: a record's own node or one of its field entries.
struct Doc {
  std::array<std::string, 3> Comments;  // head, line, foot; only the line comment is filled
  std::vector<Doc> Fields;
  std::vector<ExamplePtr> Examples;
  std::vector<std::string> Values;
  std::string Description;
  std::string Name;
  std::string Type;
  std::string Note;
  std::vector<Appearance> AppearsIn;
  std::string SupportedFrom;

  // Appends a new example with that name and value.
  template <class T>
  void AddExample(std::string name, T value) {
    Examples.push_back(Example::Make(std::move(name), std::move(value)));
  }
  // The description of the entry named `field` (the last one when several are), "" when
  // none; with `short_form` only its first line.
  std::string Describe(std::string_view field, bool short_form) const;
  // Entry `i` of Fields, or nullptr when `i` is out of range.
  const Doc* Field(int i) const;
  // The entry whose name is `key`, or nullptr. An empty key names no entry.
  const Doc* Entry(std::string_view key) const;
};

// A type that documents itself.
template <class T>
concept Documented = requires(const T& t) {
  { t.Doc() } -> std::same_as<const Doc*>;
};

// The documented fields of record R, in declaration order: specialise with
//   template <class F> static void Visit(R& r, F&& f)  calling f(key, r.member) per field.
template <class R>
struct RecordFields;

template <class R>
concept Record = requires {
  sizeof(RecordFields<R>);
};

namespace detail {
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {
  using element = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

// True for a map without keys, an absent reference, an empty list, and any other value
// equal to its type's zero value.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (detail::IsShared<T>::value) {
    return v == nullptr;
  } else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value ||
                       std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_default_constructible_v<T> &&
                       requires(const T& a, const T& b) { a == b; }) {
    return v == T{};
  } else {
    return false;
  }
}

// The documentation of a value's type: an absent reference counts as a zero value of the
// referenced type; a type that does not document itself has none.
template <class T>
const Doc* getDoc(const T& value) {
  if constexpr (detail::IsShared<T>::value) {
    using E = typename detail::IsShared<T>::element;
    if (value) return getDoc(*value);
    return getDoc(E{});
  } else if constexpr (Documented<T>) {
    return value.Doc();
  } else {
    return nullptr;
  }
}

// The example of `doc` for a field of type Target: the example at `index` (lowered to the
// last one); a reference is followed when the target is not one. None when there is no
// node, no example, or the example is of another type.
template <class Target>
std::optional<Target> getExample(const Doc* doc, int index) {
  if (doc == nullptr || doc->Examples.empty()) return std::nullopt;
  if (index < 0) index = 0;
  if (static_cast<size_t>(index) >= doc->Examples.size()) {
    index = static_cast<int>(doc->Examples.size()) - 1;
  }
  std::any value = doc->Examples[index]->GetValue();
  if (auto* same = std::any_cast<Target>(&value)) return *same;
  if constexpr (!detail::IsShared<Target>::value) {
    if (auto* ref = std::any_cast<std::shared_ptr<Target>>(&value); ref && !isEmpty(*ref)) {
      return **ref;
    }
  }
  return std::nullopt;
}

// Fills examples into a value's nested content: every value of a map, every element of a
// list, and every documented field of a record that has an example. References are not
// followed.
template <class T>
void populateNestedExamples(T& value, int index) {
  if constexpr (detail::IsMap<T>::value) {
    for (auto& [key, v] : value) populateNestedExamples(v, index);
  } else if constexpr (detail::IsVector<T>::value) {
    for (auto& v : value) populateNestedExamples(v, index);
  } else if constexpr (Record<T>) {
    const Doc* doc = getDoc(value);
    RecordFields<T>::Visit(value, [&](std::string_view key, auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      const Doc* entry = doc ? doc->Entry(key) : nullptr;
      if (entry != nullptr) {
        if (auto example = getExample<F>(entry, index)) field = std::move(*example);
      }
      populateNestedExamples(field, index);
    });
  }
}

template <class R>
void PopulateReference(Example& example, int depth) {
  std::shared_ptr<R> record;
  {
    std::shared_lock lock(example.valueMutex_);
    record = std::any_cast<std::shared_ptr<R>>(example.value_);
  }
  if (!record) return;
  const Doc* doc = getDoc(record);
  // Read before taking the write lock: the record's own example may be this one.
  std::optional<R> found = getExample<R>(doc, depth);
  std::unique_lock lock(example.valueMutex_);
  if (found) *record = std::move(*found);
  populateNestedExamples(*record, depth);
}

template <class T>
std::shared_ptr<Example> Example::Make(std::string name, T value) {
  std::function<void(Example&, int)> populate;
  if constexpr (detail::IsShared<T>::value) {
    populate = &PopulateReference<typename detail::IsShared<T>::element>;
  }
  return std::shared_ptr<Example>(
      new Example(std::move(name), std::any(std::move(value)), std::move(populate)));
}

}  // namespace halyx::encoder

/*
 * Checks the rendering, exit-code bands and exact texts of the coded errors, and how Wrapf, Wrap,
 * Is, As and Result behave on a chain. The expected strings are the contract: a change to a
 * message text or to the wrap format must change the matching expectation here.
 */
#include "internal/errx/errx.h"

#include <gtest/gtest.h>

namespace halyx::errx {
namespace {

TEST(Errx, RendersCodeHostAndMessage) {
  EXPECT_EQ(ErrEmptyClusterName.Error(), "[HALYX-4018] cluster name can not be empty");
  // Without arguments the placeholder stays as written.
  EXPECT_EQ(ErrReservedClusterName.Error(), "[HALYX-4019] cluster name '%s' is reserved word");
  EXPECT_EQ(ErrReservedClusterName.WithArgs("test").Error(),
            "[HALYX-4019] cluster name 'test' is reserved word");
  // WithHost followed by WithArgs keeps both fields, and the host tag is rendered between the code
  // and the message.
  Errx hosted = ErrInvalidHostIP.WithHost("10.0.0.5").WithArgs("x");
  EXPECT_EQ(hosted.Error(), "[HALYX-4003] [HOST:10.0.0.5] invalid host ip x");
  EXPECT_EQ(ErrInvalidHostIP.Error(), "[HALYX-4003] invalid host ip %s");
  // WithArgs replaces what was there.
  EXPECT_EQ(ErrInvalidHostIP.WithArgs("a").WithArgs("b").Error(), "[HALYX-4003] invalid host ip b");
  // Too few or too many values are marked, never fatal.
  EXPECT_EQ(ErrUserInUse.WithArgs("u").Error(),
            "[HALYX-4042] user 'u' on host %!s(MISSING) already used in cluster %!s(MISSING)");
}

TEST(Errx, ExitCodeByBand) {
  struct {
    // A reference, so each row points at the global value rather than a copy of it.
    const Errx& e;
    int want;
  } rows[] = {{ErrUserOrGroupIsRoot, 127},
              {ErrGatewayIPRequired, 127},
              {ErrExecute, 1},
              {ErrRequestURL, 1},
              {ErrCommandNotFoundLink, 1}};
  // The rows cover both ends of the 4000s band (127) and codes above it (1).
  for (const auto& r : rows) {
    SCOPED_TRACE(r.e.Code);
    EXPECT_EQ(r.e.ExitCode(), r.want);
  }
}

TEST(Errx, MessagesKeepTheirExactText) {
  EXPECT_EQ(ErrPlainPassword.WithArgs("db_password").Error(),
            "[HALYX-4036] password field [db_password] must be encrypted with halyx, raw password "
            "in config is not allowed\nPlease type \"halyx encrypt -h\" for more help");
  EXPECT_EQ(ErrNoSudo.Code, 50305);
  EXPECT_EQ(ErrNoSudo.Msg, "the user '%s' dose not have sudo privilege");
  EXPECT_EQ(ErrCreateTempDir.Msg, "failed to create temprory dir, because %s");
}

TEST(Wrapf, WrapsUnderExecuteAndKeepsTheCause) {
  // An empty input error yields an empty result, even with values given.
  EXPECT_TRUE(Wrapf(Error(), "mkdir %s", "/data").ok());
  Error low = ErrFileNotExist.WithArgs("/x");
  Error w = Wrapf(low, "mkdir %s", "/data");
  EXPECT_EQ(w.Message(),
            "[HALYX-50000] execute error: mkdir /data: [HALYX-50205] file /x not exist");
  EXPECT_TRUE(Is(w, ErrFileNotExist));
  EXPECT_FALSE(Is(w, ErrExecute));  // the wrapper is a rendering, not a coded value
  // No values are given, so "100% done" stays literal.
  EXPECT_EQ(Wrapf(Error::New("e"), "100% done").Message(),
            "[HALYX-50000] execute error: 100% done: e");
}

TEST(Error, WrapIsAndAsWalkTheChain) {
  struct Conn {
    std::string host;
  };
  Error base = Error::WithPayload("dial failed", Conn{"h1"});
  // Error(ErrNilConfig) renders its text, and each Wrap puts its context in front.
  Error e = Wrap(Wrap(Error(ErrNilConfig), "load"), "outer");
  EXPECT_EQ(e.Message(), "outer: load: [HALYX-50107] nil config");
  EXPECT_TRUE(Is(e, ErrNilConfig));
  EXPECT_FALSE(Is(e, ErrNoSudo));
  Error w = Wrap(Wrap(base, "a"), "b");
  ASSERT_NE(As<Conn>(w), nullptr);
  EXPECT_EQ(As<Conn>(w)->host, "h1");
  EXPECT_EQ(As<int>(w), nullptr);
  // Is with an Error compares node identity: the base found through two wraps matches, while a new
  // error with the same text does not.
  EXPECT_TRUE(Is(w, base));
  EXPECT_FALSE(Is(w, Error::New("dial failed")));
  EXPECT_TRUE(Wrap(Error(), "x").ok());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  // An Errx converts straight to a failed Result through the Errx constructor.
  Result<int> bad = ErrNilConfig;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.error().ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrNilConfig));
  EXPECT_EQ(bad.value_or(9), 9);
}

}  // namespace
}  // namespace halyx::errx

// The home-directory search against scripted host answers.
#include "internal/util/homedir/homedir.h"

#include <gtest/gtest.h>

#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::homedir {
namespace {

// The getent probe exactly as GetUserHome sends it for "omm": the name single-quoted, and
// ex.Commands() is compared against this text.
const char kGetent[] =
    "id -u 'omm' > /dev/null 2>&1 && command -v getent >/dev/null 2>&1 && getent passwd 'omm' "
    "|| echo \"\"";
// The login-shell probe; it is expected only when the getent answer's last line yields no home
// starting with "/".
const char kLogin[] =
    "id -u 'omm' > /dev/null 2>&1 && sudo -Hiu 'omm' sh -c \"cd && pwd\" || echo \"\"";

TEST(HomeDirTest, Probes) {
  struct Case {
    const char* name;
    std::string getent, login;  // answers; "!" fails the probe
    std::string want;           // the home, or the error text
    std::vector<std::string> commands;
  };
  // "omm::::::" has an empty field before the last, so the search falls through to the login
  // probe; a failing probe's error ends the search, so only the commands up to it appear.
  const Case cases[] = {
      {"passwd entry", "omm:x:1000:1000::/home/omm:/bin/bash", "", "/home/omm", {kGetent}},
      {"entry with a comment field",
       "omm:x:1000:1000:DB user, room 1:/data/omm:/bin/sh",
       "",
       "/data/omm",
       {kGetent}},
      {"login shell after a banner",
       "",
       "Welcome!\nLast login: never\n/srv/omm",
       "/srv/omm",
       {kGetent, kLogin}},
      {"no such user", "", "", "/home/omm", {kGetent, kLogin}},
      {"entry without a home field falls through", "omm::::::", "/x", "/x", {kGetent, kLogin}},
      {"getent probe fails", "!", "", "exit status 1.err: broken", {kGetent}},
      {"login probe fails", "", "!", "exit status 1.err: broken", {kGetent, kLogin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeExecutor ex;
    ex.Strict(true);
    // "!" makes the fake answer "broken" with exit status 1, and GetUserHome returns that error as
    // it is.
    auto rule = [&](const char* pattern, const std::string& answer) {
      if (answer == "!") {
        ex.On(pattern, "broken", 1);
      } else {
        ex.On(pattern, answer);
      }
    };
    // Each pattern appears in only one of the two probes.
    rule("getent passwd", c.getent);
    rule("sudo -Hiu", c.login);
    auto home = GetUserHome(Context::Background(), ex, "omm");
    EXPECT_EQ(home.ok() ? *home : home.error().Message(), c.want);
    EXPECT_EQ(ex.Commands(), c.commands);
  }
}

}  // namespace
}  // namespace halyx::homedir

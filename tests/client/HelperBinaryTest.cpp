// Which helper binary the client starts when a host names none: the given
// path, else MOVIE_HELPER, else the installed one. The client library of a
// build tree is not installed, so here the third step gives nothing; the
// install test covers it.

#include "client/Client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace mh::client {
namespace {

constexpr const char* kVariable = "MOVIE_HELPER";

// Runs each test with MOVIE_HELPER as the test sets it, and gives back the
// caller's value afterwards.
class HelperBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv(kVariable)) saved_ = value;
    SetVariable(nullptr);
  }
  void TearDown() override { SetVariable(saved_ ? saved_->c_str() : nullptr); }
  static void SetVariable(const char* value) {
    if (value) {
      ::setenv(kVariable, value, 1);
    } else {
      ::unsetenv(kVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(HelperBinary, AGivenPathComesFirstThenTheVariable) {
  struct Case {
    const char* given;
    const char* variable;  // null: not set
    const char* expected;
  };
  const Case cases[] = {
      {"/opt/a/movie-helper", nullptr, "/opt/a/movie-helper"},
      {"/opt/a/movie-helper", "/opt/b/movie-helper", "/opt/a/movie-helper"},
      {"bin/movie-helper", "/opt/b/movie-helper", "bin/movie-helper"},
      {"", "/opt/b/movie-helper", "/opt/b/movie-helper"},
      // An empty variable counts as not set; nothing is left for a library
      // that is not installed.
      {"", "", ""},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SetVariable(c.variable);
    EXPECT_EQ(Client::HelperBinary(c.given), c.expected)
        << "given '" << c.given << "', variable " << (c.variable ? c.variable : "unset");
  }
}

TEST_F(HelperBinary, StartRunsTheHelperTheVariableNames) {
  SetVariable(MOVIE_HELPER_BINARY);
  Client client;
  ASSERT_TRUE(client.Start());
  auto version = client.Version();
  ASSERT_TRUE(version) << version.error();
  EXPECT_FALSE(version->empty());
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(HelperBinary, StartSaysWhichPathFailedOrHowToGiveOne) {
  struct Case {
    const char* variable;
    const char* inError;
  };
  const Case cases[] = {
      {"/nonexistent/movie-helper", "cannot start /nonexistent/movie-helper"},
      {nullptr, "MOVIE_HELPER"},
  };
  for (const Case& c : cases) {
    SetVariable(c.variable);
    Client client;
    auto started = client.Start();
    ASSERT_FALSE(started) << (c.variable ? c.variable : "unset");
    EXPECT_NE(started.error().find(c.inError), std::string::npos) << started.error();
    EXPECT_FALSE(client.running());
  }
}

}  // namespace
}  // namespace mh::client

// One instance per identifier: the second hands over its arguments, working
// folder and startup notification; the folder must be private to the user,
// and a folder someone else made never keeps the program from starting.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/fake_backend.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {

// gtest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it stays outside it. PrintToString quotes the texts, which makes empty ones visible in
// a failure.
void PrintTo(const Handover& h, std::ostream* os) {
  *os << "{args " << ::testing::PrintToString(h.args) << ", cwd " << ::testing::PrintToString(h.cwd)
      << ", startup id " << ::testing::PrintToString(h.startup_id) << ", activation token "
      << ::testing::PrintToString(h.activation_token) << "}";
}

namespace {

// Gives each test a runtime folder of its own, with the mode set to 0700 so that it counts as
// private. The variable stays set after the test, so a test that needs it unset has to unset it.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::chmod(dir_.path().c_str(), 0700);
  }
  test::TempDir dir_;
};

TEST_F(SingleInstance, ALaterLaunchHandsOverArgumentsFolderAndStartupNotification) {
  auto first = InstanceLock::acquire("com.zorv.test", {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*first));
  auto& lock = std::get<std::unique_ptr<InstanceLock>>(*first);

  // Without a startup notification the message is the one earlier programs send.
  const Handover cases[] = {
      {{"prog", "--x", "y z", ""}, "/some/where", "", ""},
      {{"prog"}, "/", "launcher-1-host-prog-0_TIME42", ""},
      {{"prog", "\x01" "DESKTOP_STARTUP_ID=not mine"}, "", "id", "token"},
  };
  // The third message has an argument that looks like a startup notification; it has to arrive as
  // an argument, with "id" and "token" still in their own fields. Its literal is split after \x01
  // because the D and E that follow are hex digits and would join the escape.
  for (const auto& sent : cases) {
    const pid_t child = ::fork();
    // The child reports through its exit status, 0 only for a handover. It leaves with _exit so
    // that its copy of the first instance's lock is not destroyed there, and no test output is
    // written twice.
    if (child == 0) {
      auto second = InstanceLock::acquire("com.zorv.test", sent);
      ::_exit(second && std::holds_alternative<InstanceLock::HandedOver>(*second) ? 0 : 1);
    }
    std::optional<Handover> got;
    // accept_one() gives nothing until a launch has arrived, so it is polled: 200 tries 20 ms
    // apart, about 4 seconds.
    for (int i = 0; i < 200 && !got; ++i) {
      got = lock->accept_one();
      if (!got) ::usleep(20000);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after waitpid(), so a failed case leaves no unreaped child.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The mask keeps the nine permission bits, so the comparison demands exactly 0700 in them.
  const auto mode = std::filesystem::status(lock->folder()).permissions();
  EXPECT_EQ(lock->folder(), dir_.path() / "com.zorv.test");
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(SingleInstance, AReleasedOrDeadInstanceLeavesTheWayFree) {
  {
    auto first = InstanceLock::acquire("com.zorv.test", {{}, "/"});
    ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<InstanceLock>>(*first));
    // release() is called while the object is still alive, so the next acquire shows that the call
    // itself frees the instance. The end of the block then destroys both objects before the next
    // part.
    std::get<std::unique_ptr<InstanceLock>>(*first)->release();
    auto again = InstanceLock::acquire("com.zorv.test", {{}, "/"});
    ASSERT_TRUE(again && std::holds_alternative<std::unique_ptr<InstanceLock>>(*again));
  }
  // A stale socket file from an instance that died.
  test::write_file(dir_.path() / "com.zorv.test" / "instance.sock", "");
  // A file in the socket's place must not pass for a running instance: with nobody holding the
  // lock, this start becomes the first one.
  auto after = InstanceLock::acquire("com.zorv.test", {{}, "/"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*after));
}

// An identifier of this test process alone, so that the /tmp names of
// parallel runs never meet; its /tmp folders are removed afterwards.
class OwnIdentifier {
 public:
  // In process 4711 the second object is named "com.zorv.si-4711-2".
  OwnIdentifier() : name_("com.zorv.si-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {}
  ~OwnIdentifier() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
      // Matching by prefix also catches the names with a user number, ".1" or "-theirs" after
      // them. The error_code overloads keep a failed removal from throwing out of the destructor.
      if (e.path().filename().string().starts_with(name_)) std::filesystem::remove_all(e.path(), ec);
    }
  }
  const std::string& operator*() const { return name_; }
  // The first name tried in /tmp, such as "/tmp/com.zorv.si-4711-1-4243" for user 4243. When it is
  // taken, ".1", ".2" and so on follow.
  std::string tmp(uid_t uid) const { return "/tmp/" + name_ + "-" + std::to_string(uid); }

 private:
  static inline int count_ = 0;
  std::string name_;
};

TEST_F(SingleInstance, AFolderOthersMayEnterIsPassedForOneOfTheUsersOwn) {
  const OwnIdentifier id;
  // The place acquire() tries first. It belongs to the right user, but mode 0755 lets others in,
  // so the folder in /tmp is used instead.
  const auto open = dir_.path() / *id;
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  auto r = InstanceLock::acquire(*id, {{}, "/"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*r));
  const auto& lock = std::get<std::unique_ptr<InstanceLock>>(*r);
  EXPECT_EQ(lock->folder(), id.tmp(::getuid()));
  EXPECT_EQ(std::filesystem::status(lock->folder()).permissions(), std::filesystem::perms::owner_all);
  // A folder that is passed over gets no lock file.
  EXPECT_FALSE(std::filesystem::exists(open / "instance.lock"));
}

// The user who starts the program, and another local user who made folders first.
constexpr uid_t user = 4243;
// A bare number, like the one above, since setresuid() needs no account. The two must differ for
// the ownership checks to mean anything.
constexpr uid_t other = 4242;

// In a child process of `user` with XDG_RUNTIME_DIR as given (unset when
// null): a first instance starts, a second launch hands over to it, and the
// first one's folder is one of the user's own. The empty text on success,
// else what went wrong.
std::string start_twice_as_user(const char* runtime_dir, const std::string& expected_folder, const std::string& id) {
  // The child sends its failure text through this pipe, because test assertions made in it would
  // not reach the parent. A child is needed at all because giving up root in all three user ids
  // cannot be undone.
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Does not return, so the code after each check may rely on what was checked, such as first
    // holding a value.
    auto fail = [&](const std::string& why) {
      static_cast<void>(::write(report[1], why.data(), why.size()));
      ::_exit(1);
    };
    // The user id goes last: without root the process could no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      fail("cannot become the user");
    }
    if (runtime_dir != nullptr) {
      ::setenv("XDG_RUNTIME_DIR", runtime_dir, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto first = InstanceLock::acquire(id, {{"prog"}, "/"});
    if (!first) fail("the first start failed: " + first.error());
    if (!std::holds_alternative<std::unique_ptr<InstanceLock>>(*first)) fail("the first start has no lock");
    auto& lock = std::get<std::unique_ptr<InstanceLock>>(*first);
    if (lock->folder() != expected_folder) fail("the lock is in " + lock->folder().string());
    // lstat() does not follow a link, so a link to a good folder fails here. The mask 07777
    // includes the setuid, setgid and sticky bits, so the mode has to be 0700 exactly.
    struct stat st{};
    if (::lstat(lock->folder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user ||
        (st.st_mode & 07777) != 0700) {
      fail(lock->folder().string() + " is not a private folder of the user");
    }
    // Forked after the change of user, so the second launch has the same user and environment as
    // the first.
    const pid_t second = ::fork();
    if (second == 0) {
      auto again = InstanceLock::acquire(id, {{"prog", "again"}, "/"});
      ::_exit(again && std::holds_alternative<InstanceLock::HandedOver>(*again) ? 0 : 1);
    }
    std::optional<Handover> got;
    // Up to 400 tries 20 ms apart, about 8 seconds.
    for (int i = 0; i < 400 && !got; ++i) {
      got = lock->accept_one();
      if (!got) ::usleep(20000);
    }
    int status = 0;
    ::waitpid(second, &status, 0);
    if (!got || got->args != std::vector<std::string>{"prog", "again"}) fail("the running instance got no handover");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the second launch did not hand over");
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buf[512];
  // Reads until every write end is closed, which is why the parent closed its own first; otherwise
  // read() would never return 0. Reading comes before waitpid(), so a child with much to say
  // cannot block on a full pipe.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal may have written nothing, and an empty text would pass for success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out.empty() ? "the child failed" : out;
  return out;
}

class ForeignFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting as one user after another made folders needs root (setpriv)";
  }
  OwnIdentifier id;
};

TEST_F(ForeignFolders, EachCaseStartsInAFolderOfTheUsersOwnAndASecondLaunchHandsOver) {
  struct Case {
    const char* what;
    std::string planted_by_other;  // sh command run as the other user first
    std::optional<std::string> runtime_dir;
    std::string expected_folder;
  };
  // Built for the user the child becomes, not for root, who runs the test.
  const std::string tmp = id.tmp(user);
  // Starts with the identifier, so the cleanup finds it as well.
  const std::string theirs = "/tmp/" + *id + "-theirs";
  // A name counts as taken whatever stands there: a folder, a link to an open folder or a link to
  // /nowhere. Each taken name moves the expected folder one suffix on, while an unusable runtime
  // folder leads to the plain /tmp name.
  const Case cases[] = {
      {"the /tmp folder made by another user", "mkdir -m 0755 " + tmp, std::nullopt, tmp + ".1"},
      {"a link there to another user's folder", "mkdir -m 0777 " + theirs + " && ln -s " + theirs + " " + tmp,
       std::nullopt, tmp + ".1"},
      {"the first two /tmp names taken", "mkdir -m 0700 " + tmp + " && ln -s /nowhere " + tmp + ".1", std::nullopt,
       tmp + ".2"},
      {"a runtime folder of another user (as su leaves it)", "mkdir -m 0700 " + theirs, theirs, tmp},
      {"a world-writable runtime folder", "mkdir -m 0777 " + theirs, theirs, tmp},
      {"a runtime folder that is not there", "true", "/tmp/" + *id + "-missing", tmp},
      {"a relative runtime folder", "true", "run/user", tmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(test::run_as(other, c.planted_by_other), 0);
    EXPECT_EQ(start_twice_as_user(c.runtime_dir ? c.runtime_dir->c_str() : nullptr, c.expected_folder, *id), "");
    std::error_code ec;
    // The cases use the same names, so what one leaves behind would make the next one's mkdir fail
    // or shift its expected folder.
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
      if (e.path().filename().string().starts_with(*id)) std::filesystem::remove_all(e.path(), ec);
    }
  }
}

TEST_F(ForeignFolders, WithEveryNameTakenTheStartGoesOnWithoutTheFacility) {
  // Every name the user would try.
  const std::string tmp = id.tmp(user);
  std::string plant = "mkdir -m 0755 " + tmp;
  // Eight names in all: the plain one and ".1" to ".7". Joined with &&, a single failed mkdir
  // fails the whole command, so the test does not go on with a name left free.
  for (int i = 1; i < 8; ++i) plant += " && mkdir -m 0755 " + tmp + "." + std::to_string(i);
  ASSERT_EQ(test::run_as(other, plant), 0);
  const auto said = test::said_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      ::_exit(2);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    auto r = InstanceLock::acquire(*id, {{}, "/"});
    // Any other outcome gives an empty text, which the check for a reason below reports.
    return r && std::holds_alternative<InstanceLock::Unavailable>(*r) ? std::get<InstanceLock::Unavailable>(*r).why
                                                                      : std::string();
  });
  ASSERT_TRUE(said.has_value()) << said.error();
  const std::string& why = *said;
  EXPECT_FALSE(why.empty()) << "not an unavailable facility";
  // The reason is printed as part of one line, so it must not contain a line break, and it has to
  // name the folder concerned.
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  EXPECT_NE(why.find(tmp), std::string::npos) << why;
}

// The shell: with no folder of the user's own to be had, the program starts
// without the facility and says so in one line on standard error.
TEST(SingleInstanceStart, NoFolderOfItsOwnStartsWithoutTheFacilityAndOneLine) {
  // XDG_RUNTIME_DIR is unset before folders() is asked, so the names blocked are found in the same
  // environment that build() sees.
  const OwnIdentifier id;
  ::unsetenv("XDG_RUNTIME_DIR");
  // A file in the place of each folder (any user could have put it there).
  for (const auto& folder : InstanceLock::folders(*id)) test::write_file(folder, "");
  shell::Config config;
  config.product_name = "ZORV助手";
  config.version = "0.1.4";
  config.identifier = *id;
  shell::Builder builder;
  bool called = false;
  // The fake backend lets build() run without a display. No second launch happens here, so the
  // callback must stay uncalled.
  builder.backend(std::make_unique<test::FakeBackend>())
      .single_instance([&](shell::App&, const std::vector<std::string>&, const std::string&) { called = true; });
  ::testing::internal::CaptureStderr();
  auto app = builder.build(std::move(config));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error();
  // A result without an error can still hold a null pointer, so this is checked separately.
  EXPECT_NE(*app, nullptr) << "it started";
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(said.starts_with("starting without the single-instance check: ")) << said;
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zorv::platform

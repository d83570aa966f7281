// The platform layer: encodings, time, names, registry store, single instance, volumes,
// INI files, ELF sections and detached starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "ForeignUser.h"
#include "TestSupport.h"
#include "platform/ElfSection.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "platform/SingleInstance.h"
#include "platform/Time.h"
#include "platform/Volumes.h"

using namespace kvtest;
using platform::RegHive;
using platform::RegValue;

TEST(Encoding, Utf8RoundTripAndInvalidInput) {
  const std::wstring text = L"Molvix \u65E5\u672C\u8A9E \u0627\u0644\u0639\u0631\u0628\u064A\u0629 \U0001F600";
  EXPECT_EQ(platform::FromUtf8(platform::ToUtf8(text)), text);
  // The case literals split "a\xFF" "b" into two pieces, so the hex escape stops at FF instead of
  // swallowing the following "b". Each bad byte becomes one U+FFFD: two for the overlong pair, two
  // for the cut-off sequence, three for the encoded surrogate.
  struct Case {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"\xC3\xA9", L"\u00E9"},
      {"a\xFF" "b", L"a\uFFFD" L"b"},        // stray byte
      {"\xC0\xAF", L"\uFFFD\uFFFD"},         // overlong "/" must not become a separator
      {"\xE6\x97", L"\uFFFD\uFFFD"},         // truncated sequence
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // UTF-16 surrogate
  };
  // FromUtf8 of each invalid input must give exactly these replacement characters.
  for (const auto& c : cases) EXPECT_EQ(platform::FromUtf8(c.in), c.out) << c.in;
}

// FormatStamp17 packs year, month, day, hour, minute and second with two digits each (four for the
// year), then three millisecond digits: 2026 03 04 05 06 07 008.
TEST(Time, StampAndFixedOffset) {
  platform::SystemTime t;
  t.year = 2026; t.month = 3; t.day = 4; t.hour = 5; t.minute = 6; t.second = 7; t.milliseconds = 8;
  EXPECT_EQ(platform::FormatStamp17(t), "20260304050607008");

  platform::SystemTime utc;
  utc.year = 2026; utc.month = 12; utc.day = 31; utc.hour = 20; utc.minute = 30;
  // Adding 480 minutes to 20:30 on 31 December gives 04:30, which rolls day, month and year over
  // to 1 January 2027.
  platform::SystemTime china = platform::UtcToFixedOffset(utc, 8 * 60);
  EXPECT_EQ(china.year, 2027);
  EXPECT_EQ(china.month, 1);
  EXPECT_EQ(china.day, 1);
  EXPECT_EQ(china.hour, 4);

  // Subtracting as uint32_t keeps the elapsed time right even if the 32-bit counter wraps between
  // the two reads. The 15 ms bound leaves slack below the 20 ms sleep.
  uint32_t a = platform::GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(static_cast<uint32_t>(platform::GetTickCount() - a), 15u);
}

// Only the exact names "." and ".." are refused, so "..a" passes. Empty names, either slash and an
// embedded NUL are refused. The explicit length 3 keeps the NUL inside the wstring.
TEST(FileSystem, SafeComponents) {
  struct Case {
    std::wstring name;
    bool safe;
  } cases[] = {{L"Markaway_setup.log", true}, {L"..", false}, {L".", false}, {L"", false},
               {L"a/b", false}, {L"a\\b", false}, {std::wstring(L"a\0b", 3), false}, {L"..a", true}};
  for (const auto& c : cases) EXPECT_EQ(platform::IsSafeComponent(c.name), c.safe) << platform::ToUtf8(c.name);
}

// access with F_OK follows symbolic links and only asks whether the path exists, for any file
// type.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Each test gets a fresh scratch home, and the hive files live under its "registry" folder.
class RegistryTest : public ::testing::Test {
 protected:
  ScratchHome home;
};

TEST_F(RegistryTest, ValuesKeysAndCase) {
  const std::wstring key = L"SOFTWARE\\Calderwise\\Downloader2.5.0";
  EXPECT_TRUE(platform::RegSetValue(RegHive::LocalMachine, key, L"GA_PC", RegValue::String(L"1")));
  EXPECT_TRUE(platform::RegSetValue(RegHive::LocalMachine, key, L"Count", RegValue::Dword(7)));
  EXPECT_TRUE(platform::RegSetValue(RegHive::LocalMachine, key, L"List", RegValue::Multi({L"a", L"b"})));

  // One RegValue is reused for each read, and each read refills it.
  RegValue v;
  ASSERT_TRUE(platform::RegGetValue(RegHive::LocalMachine, L"software\\CALDERWISE\\downloader2.5.0", L"ga_pc", v));
  EXPECT_EQ(v.sz, L"1");
  ASSERT_TRUE(platform::RegGetValue(RegHive::LocalMachine, key, L"Count", v));
  EXPECT_EQ(v.type, platform::RegType::Dword);
  EXPECT_EQ(v.dword, 7u);
  ASSERT_TRUE(platform::RegGetValue(RegHive::LocalMachine, key, L"List", v));
  EXPECT_EQ(v.multi, (std::vector<std::wstring>{L"a", L"b"}));

  // Writing with another case keeps one value and the stored key name.
  EXPECT_TRUE(platform::RegSetValue(RegHive::LocalMachine, L"SOFTWARE\\calderwise\\Downloader2.5.0", L"GA_pc",
                                    RegValue::String(L"2")));
  ASSERT_TRUE(platform::RegGetValue(RegHive::LocalMachine, key, L"GA_PC", v));
  EXPECT_EQ(v.sz, L"2");
  // Only one subkey is listed, so the differently cased write reused the existing key and kept its
  // first spelling.
  EXPECT_EQ(platform::RegSubKeys(RegHive::LocalMachine, L"SOFTWARE"), std::vector<std::wstring>{L"Calderwise"});

  // The hives are separate.
  EXPECT_FALSE(platform::RegGetValue(RegHive::CurrentUser, key, L"GA_PC", v));

  // Deletion matches the value name without regard to case, like reads do.
  EXPECT_TRUE(platform::RegDeleteValue(RegHive::LocalMachine, key, L"ga_pc"));
  EXPECT_FALSE(platform::RegGetValue(RegHive::LocalMachine, key, L"GA_PC", v));
  // Deleting a key removes the whole branch below it, while its parent SOFTWARE remains.
  EXPECT_TRUE(platform::RegDeleteKey(RegHive::LocalMachine, L"Software\\Calderwise"));
  EXPECT_FALSE(platform::RegKeyExists(RegHive::LocalMachine, key));
  EXPECT_TRUE(platform::RegKeyExists(RegHive::LocalMachine, L"SOFTWARE"));
}

// Empty components (a doubled or trailing backslash), "." and ".." components, and forward slashes
// are all refused. Each refused path also makes RegSetValue fail.
TEST_F(RegistryTest, RefusesKeyPathsThatLeaveTheTree) {
  for (const wchar_t* bad : {L"SOFTWARE\\..\\x", L"..", L"SOFTWARE\\\\x", L"SOFTWARE\\", L"a/b", L"SOFTWARE\\.\\x"}) {
    EXPECT_FALSE(platform::RegIsValidKeyPath(bad)) << platform::ToUtf8(bad);
    EXPECT_FALSE(platform::RegSetValue(RegHive::CurrentUser, bad, L"v", RegValue::String(L"x")));
  }
  // Nothing was created outside the registry folder.
  EXPECT_TRUE(ListFiles(home / "registry").empty());
}

// Truncated JSON in HKCU.json makes the read report a missing value instead of throwing. A later
// write still succeeds on a fresh hive, so "A" is gone while "B" reads back.
TEST_F(RegistryTest, DamagedHiveIsSetAsideAndStartedAfresh) {
  ASSERT_TRUE(platform::RegSetValue(RegHive::CurrentUser, L"A", L"v", RegValue::String(L"1")));
  ASSERT_TRUE(WriteFile(home / "registry/HKCU.json", "{ \"keys\": { trunc"));
  RegValue v;
  EXPECT_FALSE(platform::RegGetValue(RegHive::CurrentUser, L"A", L"v", v));
  EXPECT_TRUE(platform::RegSetValue(RegHive::CurrentUser, L"B", L"v", RegValue::String(L"2")));
  EXPECT_TRUE(platform::RegGetValue(RegHive::CurrentUser, L"B", L"v", v));
  std::string kept;
  // ReadFile succeeding shows the damaged hive was kept under the .corrupt name; its content is
  // not checked.
  EXPECT_TRUE(ReadFile(home / "registry/HKCU.json.corrupt", kept));
}

// Hives that parse but hold the wrong type where a key, a key list or a value belongs, and one too
// deep to parse: none of them may throw out of the store. The damaged key reads as missing, a write
// replaces it by a good one, and only the hive that does not parse is set aside.
TEST_F(RegistryTest, DamagedHivesReadAsMissingKeysAndTakeNewWrites) {
  struct Case {
    const char* name;
    std::string hive;
    bool setAside;
  } cases[] = {
      {"key is a string", R"({"keys":{"SOFTWARE":"oops"}})", false},
      {"key is a number, other case", R"({"keys":{"SoftWare":1}})", false},
      {"key is an array", R"({"keys":{"SOFTWARE":[{"keys":{}}]}})", false},
      {"key list is an array", R"({"keys":{"SOFTWARE":{"keys":[1,2]}}})", false},
      {"value type is an array", R"({"keys":{"SOFTWARE":{"keys":{"X":{"values":{"v":{"type":[1],"data":"x"}}}}}}})",
       false},
      {"list entry is an object",
       R"({"keys":{"SOFTWARE":{"keys":{"X":{"values":{"v":{"type":"REG_MULTI_SZ","data":[{}]}}}}}}})", false},
      {"nested 1001 deep", std::string(1001, '['), true},
  };
  // SCOPED_TRACE labels every failure in this iteration with the case name. A new ScratchHome per
  // case makes each hive start from c.hive alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome scratch;
    ASSERT_TRUE(WriteFile(scratch / "registry/HKLM.json", c.hive));
    RegValue v;
    // A key stored with the wrong JSON type reads as absent, for values, subkeys and existence
    // checks alike.
    EXPECT_FALSE(platform::RegGetValue(RegHive::LocalMachine, L"SOFTWARE\\X", L"v", v));
    EXPECT_FALSE(platform::RegKeyExists(RegHive::LocalMachine, L"SOFTWARE\\X\\Y"));
    EXPECT_TRUE(platform::RegSubKeys(RegHive::LocalMachine, L"SOFTWARE\\X").empty());
    ASSERT_TRUE(platform::RegSetValue(RegHive::LocalMachine, L"SOFTWARE\\X", L"v", RegValue::String(L"new")));
    // The write replaced the bad entry, and the read with other casing finds the new value.
    ASSERT_TRUE(platform::RegGetValue(RegHive::LocalMachine, L"software\\x", L"V", v));
    EXPECT_EQ(v.sz, L"new");
    // Only the 1001-deep hive, which does not parse, is renamed aside. Hives with wrong types are
    // repaired in place by the write.
    EXPECT_EQ(Exists(scratch / "registry/HKLM.json.corrupt"), c.setAside);
  }
}

// The leftover .tmp files stand for writers that died mid-write. The next CurrentUser write
// removes only its own hive's leftover.
TEST_F(RegistryTest, AWriteRemovesTheTemporaryFilesOfAKilledWriter) {
  ASSERT_TRUE(platform::RegSetValue(RegHive::CurrentUser, L"A", L"v", RegValue::String(L"1")));
  ASSERT_TRUE(WriteFile(home / "registry/HKCU.json.tmp-Ab12Cd", "{\"keys\":"));
  ASSERT_TRUE(WriteFile(home / "registry/HKLM.json.tmp-Ab12Cd", "{"));
  ASSERT_TRUE(platform::RegSetValue(RegHive::CurrentUser, L"A", L"w", RegValue::String(L"2")));
  EXPECT_FALSE(Exists(home / "registry/HKCU.json.tmp-Ab12Cd"));
  // Another hive's writers are not this lock's to judge.
  EXPECT_TRUE(Exists(home / "registry/HKLM.json.tmp-Ab12Cd"));
}

// Two forked children each write 60 values to their own key in the same hive at the same time. The
// parent then expects all 120, so a write based on a stale copy of the hive would drop the other
// child's values.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kWrites = 60;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    // fork returns 0 in the child, which does the writes and never returns into the test.
    if (children[c] == 0) {
      bool ok = true;
      // The && stops writing after the first failure, and the child then exits with 1.
      for (int i = 0; i < kWrites; ++i)
        ok = ok && platform::RegSetValue(RegHive::LocalMachine, L"Race\\P" + std::to_wstring(c),
                                         L"v" + std::to_wstring(i), RegValue::Dword(static_cast<uint32_t>(i)));
      // _exit skips atexit handlers and stdio flushing inherited from the parent's test runner.
      _exit(ok ? 0 : 1);
    }
  }
  // A child that crashed or failed a write fails the exit-status check.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kWrites; ++i) {
      RegValue v;
      ASSERT_TRUE(platform::RegGetValue(RegHive::LocalMachine, L"Race\\P" + std::to_wstring(c),
                                        L"v" + std::to_wstring(i), v))
          << c << "/" << i;
      EXPECT_EQ(v.dword, static_cast<uint32_t>(i));
    }
  }
}

// Create returns true whenever the name can be opened, and sets exists when someone already holds
// it. The second object then does not hold the lock.
TEST(SingleInstance, LockIsExclusiveAndReleased) {
  ScratchHome home;
  platform::CNamedMutex first, second;
  bool exists = true;
  ASSERT_TRUE(first.Create(L"NRX_Downloader_127", exists));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(second.Create(L"NRX_Downloader_127", exists));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(second.IsHeld());
  // Another product's lock is independent.
  platform::CNamedMutex other;
  // A different name is a separate lock, so exists stays false.
  EXPECT_TRUE(other.Create(L"NRX_Downloader_128", exists));
  EXPECT_FALSE(exists);
  // Release succeeds once. Repeated, it returns false because nothing is held.
  EXPECT_TRUE(first.Release());
  EXPECT_FALSE(first.Release());
  // After the release, the name is free for the second object.
  EXPECT_TRUE(second.Create(L"NRX_Downloader_127", exists));
  EXPECT_FALSE(exists);
}

TEST(SingleInstance, ActivationReachesTheListener) {
  ScratchHome home;
  // With no listener, the activation request finds nobody and returns false.
  EXPECT_FALSE(platform::ActivateExistingInstance(L"KV_UI_Frame_127"));
  std::atomic<int> activations{0};
  {
    platform::CActivationListener listener;
    ASSERT_TRUE(listener.Start(L"KV_UI_Frame_127", [&] { ++activations; }));
    EXPECT_TRUE(platform::ActivateExistingInstance(L"KV_UI_Frame_127"));
    // Poll for up to 200 × 5 ms = 1 s for the callback, which runs on the listener's side.
    for (int i = 0; i < 200 && activations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(activations, 1);
  }
  // A socket left behind by a listener that is gone does not count as a window.
  ASSERT_TRUE(WriteFile(home / "run/KV_UI_Frame_127.sock", ""));
  // A plain file where the listener's socket would be is not mistaken for a running instance.
  EXPECT_FALSE(platform::ActivateExistingInstance(L"KV_UI_Frame_127"));
}

namespace {

// Instances of a session without a runtime folder: their objects live in "kv-<uid>" of a
// temporary folder of the test's own.
struct TmpFallback {
  // Members are built in declaration order, so tmp exists before tmpDir reads its path. They are
  // destroyed in reverse, so the environment is restored before the folders are removed.
  ScratchHome home;
  ScopedTempDir tmp;
  ScopedEnv noRuntimeDir{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv tmpDir{"TMPDIR", tmp.path().c_str()};
  // The private folder that is expected under TMPDIR, named after the effective uid.
  std::string Folder() const { return tmp / ("kv-" + std::to_string(geteuid())); }
};

// Poll for up to 400 × 5 ms = 2 s, then report whether the count got there.
bool WaitForCount(const std::atomic<int>& count, int atLeast) {
  for (int i = 0; i < 400 && count < atLeast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return count >= atLeast;
}

}  // namespace

TEST(SingleInstance, WithoutRuntimeFolderObjectsLiveInAPrivateTmpFolder) {
  TmpFallback env;
  platform::CNamedMutex first, second;
  bool exists = true;
  ASSERT_TRUE(first.Create(L"NRX_Downloader_127", exists));
  EXPECT_FALSE(exists);
  struct stat st {};
  // lstat does not follow links, so S_ISDIR proves a real folder, not a link to one.
  ASSERT_EQ(lstat(env.Folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file type, so
  // the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // The folder holds just one entry, named after the lock.
  EXPECT_EQ(ListFiles(env.Folder()), std::vector<std::string>{"NRX_Downloader_127"});
  EXPECT_TRUE(second.Create(L"NRX_Downloader_127", exists));
  EXPECT_TRUE(exists);

  // The hand-over between two instances of the same user works there as well.
  std::atomic<int> activations{0};
  platform::CActivationListener listener;
  ASSERT_TRUE(listener.Start(L"KV_UI_Frame_127", [&] { ++activations; }));
  // The listener's socket is made in the same private folder, named after the window with ".sock".
  EXPECT_EQ(lstat((env.Folder() + "/KV_UI_Frame_127.sock").c_str(), &st), 0);
  EXPECT_TRUE(platform::ActivateExistingInstance(L"KV_UI_Frame_127"));
  EXPECT_TRUE(WaitForCount(activations, 1));
}

// Each case prepares the kv-<uid> folder, or TMPDIR itself, so that another user could control it.
// The lock and the hand-over must then move to CacheDir()/kv-<uid>.
TEST(SingleInstance, TmpFolderThatOthersCouldTouchIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  struct Case {
    const char* name;
    // squat runs on a fresh environment before any lock or socket exists.
    std::function<void(const TmpFallback&)> squat;
  };
  const Case cases[] = {
      {"owned by another user",
       [](const TmpFallback& e) {
         ASSERT_EQ(mkdir(e.Folder().c_str(), 0700), 0);
         ASSERT_EQ(chown(e.Folder().c_str(), kNobody, kNobody), 0);
       }},
      {"open to its group",
       [](const TmpFallback& e) {
         ASSERT_EQ(mkdir(e.Folder().c_str(), 0700), 0);
         ASSERT_EQ(chmod(e.Folder().c_str(), 0770), 0);
       }},
      {"open to everybody",
       [](const TmpFallback& e) {
         ASSERT_EQ(mkdir(e.Folder().c_str(), 0700), 0);
         // 01777 is writable by everybody, with the sticky bit set.
         ASSERT_EQ(chmod(e.Folder().c_str(), 01777), 0);
       }},
      {"symbolic link to a private folder",
       [](const TmpFallback& e) {
         ASSERT_EQ(mkdir((e.tmp / "elsewhere").c_str(), 0700), 0);
         // The path is a symbolic link even though its target is private, and that alone
         // disqualifies it.
         ASSERT_EQ(symlink((e.tmp / "elsewhere").c_str(), e.Folder().c_str()), 0);
       }},
      {"a plain file", [](const TmpFallback& e) { ASSERT_TRUE(WriteFile(e.Folder(), "")); }},
      {"temporary folder writable by all without the sticky bit",
       [](const TmpFallback& e) { ASSERT_EQ(chmod(e.tmp.path().c_str(), 0777), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmpFallback env;
    c.squat(env);
    // The user's own cache folder takes the place of the squatted one: the lock and the hand-over
    // still work, and nothing of ours lands in the temporary folder.
    platform::CNamedMutex lock;
    bool exists = true;
    EXPECT_TRUE(lock.Create(L"NRX_Downloader_127", exists));
    EXPECT_FALSE(exists);
    // The fallback folder, built the same way as the temporary one but under CacheDir().
    const std::string own = platform::ToUtf8(platform::CacheDir()) + "/kv-" + std::to_string(geteuid());
    EXPECT_EQ(ListFiles(own), std::vector<std::string>{"NRX_Downloader_127"});
    std::atomic<int> activations{0};
    platform::CActivationListener listener;
    EXPECT_TRUE(listener.Start(L"KV_UI_Frame_127", [&] { ++activations; }));
    EXPECT_TRUE(platform::ActivateExistingInstance(L"KV_UI_Frame_127"));
    EXPECT_TRUE(WaitForCount(activations, 1));
    // find prints any entry matching either pattern. Exit 0 with empty output means the walk
    // worked and found nothing of ours.
    ProcessResult found = RunProcess({"/usr/bin/find", env.tmp.path(), "-name", "NRX_*", "-o", "-name", "KV_*"});
    EXPECT_EQ(found.exitCode, 0);
    EXPECT_EQ(found.output, "");
  }
}

// The session's runtime folder is used only when it is ours and 0700; any other goes the way of a
// session without one.
TEST(SingleInstance, ARuntimeFolderOthersCouldTouchIsNotUsed) {
  const struct {
    const char* what;
    int mode;
    uid_t owner;
    bool used;
  } cases[] = {{"ours, 0700", 0700, 0, true},
               {"open to everybody", 01777, 0, false},
               {"open to its group", 0770, 0, false},
               {"another user's", 0700, kNobody, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TmpFallback env;
    ScopedTempDir runtime;
    ASSERT_EQ(chmod(runtime.path().c_str(), c.mode), 0);
    // A gid of -1 tells chown to leave the group unchanged and change only the owner.
    ASSERT_EQ(chown(runtime.path().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().c_str()};
    // InstanceObjectDir gives the runtime folder when it qualifies, else the private temporary
    // folder.
    EXPECT_EQ(platform::ToUtf8(platform::InstanceObjectDir()), c.used ? runtime.path() : env.Folder());
  }
}

// A listener run by another user sits on the very path our own socket would use. Reaching it is
// not enough, and the activation must still report false.
TEST(SingleInstance, NoHandOverToAListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ScratchHome home;
  CForeignListener squatter(home / "run/KV_UI_Frame_127.sock");
  ASSERT_TRUE(squatter.Listening());
  EXPECT_FALSE(platform::ActivateExistingInstance(L"KV_UI_Frame_127"));
  EXPECT_EQ(squatter.Outcome(), "connected:");  // reached, and told nothing
}

// The listener's socket is opened up to everyone. Another user then connects and sends "activate",
// and that request must not raise the count.
TEST(SingleInstance, ListenerAnswersOnlyItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ScratchHome home;
  std::atomic<int> activations{0};
  platform::CActivationListener listener;
  ASSERT_TRUE(listener.Start(L"KV_UI_Frame_127", [&] { ++activations; }));
  // Let the other user reach the socket, so that only the listener's own check stands between.
  const std::string socketPath = home / "run/KV_UI_Frame_127.sock";
  // 0711 lets other users pass through the folders without listing them.
  for (const std::string& dir : {home.path(), home / "run"}) ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
  int sent = RunAsNobody([&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and strncpy copies at most sizeof - 1 bytes, so the path always stays
    // terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    // The listener may hang up before the request is written: that is its answer.
    send(fd, "activate", 8, MSG_NOSIGNAL);
    return 0;
  });
  // 0 means the other user did connect, so the listener, not file permissions, turned the request
  // away.
  ASSERT_EQ(sent, 0);
  // Our own request comes after the other user's: once it is counted, the other was handled. (A
  // runtime folder open to others is not used, so it is closed again first.)
  ASSERT_EQ(chmod((home / "run").c_str(), 0700), 0);
  EXPECT_TRUE(platform::ActivateExistingInstance(L"KV_UI_Frame_127"));
  ASSERT_TRUE(WaitForCount(activations, 1));
  // The extra 100 ms gives a late second count a chance to show before the final check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(activations, 1);
}

// A mount table and sysfs tree built in a scratch folder.
class VolumesTest : public ::testing::Test {
 protected:
  // The partition links 8:1 and 8:17 point one level below the disk folder that holds removable
  // and queue/rotational, while 259:0 points at the disk folder itself. Both layouts are covered.
  void SetUp() override {
    const std::string sys = dir / "sys";
    for (const char* d : {"/devices/pci/sda/sda1", "/devices/pci/sda/queue", "/devices/pci/nvme/nvme0n1/queue",
                          "/devices/pci/usb1/sdb/sdb1", "/devices/pci/usb1/sdb/queue", "/dev/block"}) {
      RunProcess({"/bin/mkdir", "-p", sys + d});
    }
    WriteFile(sys + "/devices/pci/sda/removable", "0\n");
    WriteFile(sys + "/devices/pci/sda/queue/rotational", "1\n");
    WriteFile(sys + "/devices/pci/nvme/nvme0n1/removable", "0\n");
    WriteFile(sys + "/devices/pci/nvme/nvme0n1/queue/rotational", "0\n");
    WriteFile(sys + "/devices/pci/usb1/sdb/removable", "1\n");
    WriteFile(sys + "/devices/pci/usb1/sdb/queue/rotational", "1\n");
    symlink((sys + "/devices/pci/sda/sda1").c_str(), (sys + "/dev/block/8:1").c_str());
    symlink((sys + "/devices/pci/nvme/nvme0n1").c_str(), (sys + "/dev/block/259:0").c_str());
    symlink((sys + "/devices/pci/usb1/sdb/sdb1").c_str(), (sys + "/dev/block/8:17").c_str());
    for (const char* m : {"root", "data", "usb", "root/home", "cache"}) RunProcess({"/bin/mkdir", "-p", dir / m});
    const std::string info =
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "28 1 8:1 / " + dir / "root" + " rw - ext4 /dev/sda1 rw\n"
        "29 28 0:30 / " + dir / "root" + "/tmp rw - tmpfs tmpfs rw\n"
        "30 28 259:0 / " + dir / "data" + " rw - ext4 /dev/nvme0n1 rw\n"
        "31 28 8:17 / " + dir / "usb" + " rw - vfat /dev/sdb1 rw\n"
        "32 28 8:1 /srv " + dir / "root" + "/srv rw - ext4 /dev/sda1 rw\n"
        "33 28 0:40 / /net rw - nfs4 server:/export rw\n";
    WriteFile(dir / "mountinfo", info);
    // The sources redirect every lookup to the scratch files. The home folder lies on the 8:1 root
    // mount.
    sources.mountinfo = dir / "mountinfo";
    sources.sysfs = sys;
    sources.home = platform::FromUtf8(dir / "root/home");
    sources.cacheDir = platform::FromUtf8(dir / "cache");
  }
  ScopedTempDir dir;
  platform::VolumeSources sources;
};

// The expected volumes come in mountinfo order: 8:1, 259:0, 8:17. Rotational 1 means not ssd and
// rotational 0 means ssd, and the disk under usb1 with removable 1 is usb and not fixed.
TEST_F(VolumesTest, ClassifiesRealBlockDevicesOnly) {
  auto volumes = platform::EnumerateVolumes(sources);
  ASSERT_EQ(volumes.size(), 3u);  // proc, tmpfs, nfs and the second mount of sda1 are left out
  EXPECT_EQ(volumes[0].device, "8:1");
  EXPECT_TRUE(volumes[0].fixed);
  EXPECT_FALSE(volumes[0].usb);
  EXPECT_FALSE(volumes[0].ssd);
  EXPECT_EQ(volumes[0].base, sources.cacheDir);  // the home folder's volume keeps our folders in the cache
  EXPECT_EQ(volumes[1].device, "259:0");
  EXPECT_TRUE(volumes[1].ssd);
  EXPECT_EQ(volumes[1].base, platform::FromUtf8(dir / "data"));
  EXPECT_TRUE(volumes[2].usb);
  EXPECT_FALSE(volumes[2].fixed);

  platform::Volume v;
  // A path maps to the volume whose mount point contains it. root/home/u resolves to 8:1 through
  // the root mount, and an nfs path gives false.
  ASSERT_TRUE(platform::VolumeOfPath(platform::FromUtf8(dir / "data/x/y"), v, sources));
  EXPECT_EQ(v.device, "259:0");
  ASSERT_TRUE(platform::VolumeOfPath(platform::FromUtf8(dir / "root/home/u"), v, sources));
  EXPECT_EQ(v.device, "8:1");
  EXPECT_FALSE(platform::VolumeOfPath(L"/net/share", v, sources));

}

TEST_F(VolumesTest, FreeSpaceFiguresForTestsAndUnmeasurableVolumes) {
  // A given figure replaces the measurement, and -1 stands for a failed one. 8:17 has no entry, so
  // its scratch mount point is really measured.
  sources.freeBytes = {{"8:1", 1234}, {"259:0", -1}};
  auto volumes = platform::EnumerateVolumes(sources);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_TRUE(volumes[0].freeKnown);
  EXPECT_EQ(volumes[0].freeBytes, 1234u);
  EXPECT_FALSE(volumes[1].freeKnown);  // a failing measurement is told apart from a full volume
  EXPECT_EQ(volumes[1].freeBytes, 0u);
  EXPECT_TRUE(volumes[2].freeKnown);  // no figure given: measured
}

TEST(Volumes, RoomiestFixedVolumeSkipsUsbRemovableAndUnwritable) {
  // Builds a Volume with only the fields that RoomiestFixedVolume reads here.
  auto vol = [](const char* dev, uint64_t freeBytes, bool fixed, bool usb, const wchar_t* base) {
    platform::Volume v;
    v.device = dev;
    v.freeBytes = freeBytes;
    v.fixed = fixed;
    v.usb = usb;
    v.base = base;
    return v;
  };
  // 8:17 is usb, 8:33 is not fixed and 8:49 has an empty base, so they are skipped despite more
  // room. Of the rest, 8:1 has 100 and two have 300.
  std::vector<platform::Volume> volumes = {
      vol("8:1", 100, true, false, L"/home/u/.cache"), vol("8:17", 900, true, true, L"/media/usb"),
      vol("8:33", 800, false, false, L"/media/card"), vol("8:49", 700, true, false, L""),
      vol("259:0", 300, true, false, L"/data"), vol("259:1", 300, true, false, L"/data2")};
  platform::Volume best;
  ASSERT_TRUE(platform::RoomiestFixedVolume(volumes, best));
  EXPECT_EQ(best.device, "259:0");  // ties go to the volume listed first
  // With only the usb and the non-fixed volume left, nothing qualifies.
  EXPECT_FALSE(platform::RoomiestFixedVolume(std::vector<platform::Volume>{volumes[1], volumes[2]}, best));
}

TEST(Profile, IniValuesAsTheSettingsFileReadsThem) {
  ScopedTempDir dir;
  const std::string file = dir / "kv.cfg";
  // Section and key names match without regard to case or surrounding blanks, so "[ settings ]"
  // and " autorun = 2 " are read. The AutoRun=1 in [Other] is ignored.
  WriteFile(file, "; comment\n[Other]\nAutoRun=1\n[ settings ]\n autorun = 2 \nTestEnv=1x\nCrash=-3\nName=\"a b\"\n");
  const std::wstring f = platform::FromUtf8(file);
  struct Case {
    const wchar_t* key;
    int value;
  } cases[] = {{L"AutoRun", 2}, {L"TestEnv", 1}, {L"Crash", -3}, {L"Missing", 42}};
  // "1x" reads as its leading 1, "-3" keeps its sign, and a missing key gives the default 42.
  for (const auto& c : cases) EXPECT_EQ(platform::GetProfileInt(f, L"Settings", c.key, 42), c.value);
  // The surrounding double quotes are removed from the value.
  EXPECT_EQ(platform::GetProfileString(f, L"Settings", L"Name", L""), L"a b");
  // A missing file gives the default.
  EXPECT_EQ(platform::GetProfileInt(f + L".missing", L"Settings", L"AutoRun", 5), 5);
}

// A settings file beside the program is obeyed only when no one else could have put it there:
// ours or root's, written by no one else, in a folder written by no one else, and no link.
TEST(Profile, SettingsFilesOthersCouldHavePlantedAreNotRead) {
  const struct {
    const char* what;
    int fileMode, folderMode;
    uid_t owner;  // of the file
    bool link, read;
  } cases[] = {
      {"ours, private folder", 0600, 0700, 0, false, true},
      {"ours, others may read", 0644, 0755, 0, false, true},
      {"others may write the file", 0666, 0755, 0, false, false},
      {"the group may write the file", 0620, 0755, 0, false, false},
      {"another user's file", 0644, 0755, kvtest::kNobody, false, false},
      {"a folder everyone writes (a shared /tmp)", 0644, 01777, 0, false, false},
      {"a link to our own file", 0600, 0700, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    // real.cfg is written, then given the case's mode and owner, and finally moved or linked to
    // kv.cfg.
    const std::string real = dir / "real.cfg", file = dir / "kv.cfg";
    ASSERT_TRUE(WriteFile(real, "[Settings]\nAutoRun=1\n"));
    ASSERT_EQ(chmod(real.c_str(), c.fileMode), 0);
    ASSERT_EQ(chown(real.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    if (c.link) ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0);
    else ASSERT_EQ(rename(real.c_str(), file.c_str()), 0);
    // The folder mode is set last, after the file is in place inside it.
    ASSERT_EQ(chmod(dir.path().c_str(), c.folderMode), 0);
    // 1 means the file was read; the default 0 means it was refused.
    EXPECT_EQ(platform::GetProfileInt(platform::FromUtf8(file), L"Settings", L"AutoRun", 0), c.read ? 1 : 0);
  }
}

// The settings are read again on every query: a pipe is never waited on, and a file far larger than
// any settings file is not read at all, whatever it says. Binary bytes around a good line do no harm.
TEST(Profile, PipesHugeAndBinaryFiles) {
  ScopedTempDir dir;
  const std::string fifo = dir / "fifo.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears, so the query runs on another thread
  // where the test can time it.
  auto query = std::async(std::launch::async,
                          [&] { return platform::GetProfileInt(platform::FromUtf8(fifo), L"Settings", L"AutoRun", 5); });
  if (query.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the query waits on a pipe";
    // If the reader is stuck, opening for writing pairs with it at once, and closing then gives it
    // end of file, so the test does not hang.
    int fd = open(fifo.c_str(), O_WRONLY);  // lets the blocked reader see the end
    close(fd);
  }
  EXPECT_EQ(query.get(), 5);

  const std::string huge = dir / "huge.cfg";
  // 8 << 20 is 8 MiB of ';' behind a valid line, and the default 0 proves nothing was parsed.
  ASSERT_TRUE(WriteFile(huge, "[Settings]\nAutoRun=1\n" + std::string(8 << 20, ';')));
  EXPECT_EQ(platform::GetProfileInt(platform::FromUtf8(huge), L"Settings", L"AutoRun", 0), 0);

  const std::string binary = dir / "binary.cfg";
  // Bytes that are not UTF-8 come before and after the section, yet the good line still gives 1.
  ASSERT_TRUE(WriteFile(binary, std::string("\xff\xfe\x00\x01", 4) + "\n[Settings]\nAutoRun=1\n" +
                                    std::string("\x00\x80\xc3", 3)));
  EXPECT_EQ(platform::GetProfileInt(platform::FromUtf8(binary), L"Settings", L"AutoRun", 0), 1);
}

// The version section is text with "FileVersion=". The resource section begins with the zip
// signature "PK". A system binary without that section gives false.
TEST(ElfSection, ReadsTheBuildsSectionsAndRejectsOtherFiles) {
  std::string note, zip;
  ASSERT_TRUE(platform::ReadElfSection(platform::FromUtf8(SetupPath()), platform::kVersionSection, note));
  EXPECT_NE(note.find("FileVersion="), std::string::npos);
  ASSERT_TRUE(platform::ReadElfSection(platform::FromUtf8(SetupPath()), platform::kResourceSection, zip));
  EXPECT_EQ(zip.compare(0, 2, "PK"), 0);
  EXPECT_FALSE(platform::ReadElfSection(L"/bin/true", platform::kResourceSection, zip));
  ScopedTempDir dir;
  // The literal is split after \x7f so the escape does not absorb the hex digit "E". The 5 bytes
  // are the ELF magic and a class byte, followed by 100 bytes of 0xff that must be rejected.
  WriteFile(dir / "junk", std::string("\x7f" "ELF\x02", 5) + std::string(100, '\xff'));
  EXPECT_FALSE(platform::ReadElfSection(platform::FromUtf8(dir / "junk"), ".zipres", zip));
}

TEST(Process, StartsDetachedWithArgumentVector) {
  ScopedTempDir dir;
  // A blank and a quote in an argument reach the program untouched: there is no shell.
  const std::string target = dir / "made by 'touch'";
  // The single argument has a blank and quotes, and touch must create exactly that name.
  ASSERT_TRUE(platform::StartDetached(L"/usr/bin/touch", {platform::FromUtf8(target)}));
  bool made = false;
  // Poll for up to 200 × 10 ms = 2 s for the detached process to create the file.
  for (int i = 0; i < 200 && !made; ++i) {
    made = access(target.c_str(), F_OK) == 0;
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(made);
  // A program that cannot be started is reported as false.
  EXPECT_FALSE(platform::StartDetached(L"/nonexistent/program", {}));
}

TEST(ProcessList, FolderInUseByOpenFilesMapsAndWorkingFolders) {
  ScopedTempDir dir;
  for (const char* d : {"app", "app 1", "app2", "mapped", "cwd/sub", "idle"}) RunProcess({"/bin/mkdir", "-p", dir / d});
  ASSERT_TRUE(WriteFile(dir / "app/data.bin", "x"));
  ASSERT_TRUE(WriteFile(dir / "mapped/lib.bin", std::string(4096, 'x')));
  // An open file of this process.
  const int fd = open((dir / "app/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A mapped file whose descriptor is closed again.
  const int mapFd = open((dir / "mapped/lib.bin").c_str(), O_RDONLY | O_CLOEXEC);
  // The mapping keeps the file in use after its descriptor is closed below.
  void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, mapFd, 0);
  close(mapFd);
  ASSERT_NE(mapped, MAP_FAILED);
  // Another process working in a folder below.
  CChildProcess child;
  // exec replaces the shell with sleep, so the child's own pid keeps the working folder.
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "cd '" + dir / "cwd/sub" + "' && exec sleep 30"}));
  // readlink does not add a terminator. The zeroed buffer and the size - 1 limit supply one.
  auto inSub = [&] {
    char link[4096] = {};
    return readlink(("/proc/" + std::to_string(child.Pid()) + "/cwd").c_str(), link, sizeof link - 1) > 0 &&
           std::string(link) == dir / "cwd/sub";
  };
  // Wait up to 5 s until the shell has changed folder.
  for (int i = 0; i < 500 && !inSub(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(inSub());

  EXPECT_TRUE(platform::FolderInUse(platform::FromUtf8(dir / "app")));
  EXPECT_TRUE(platform::FolderInUse(platform::FromUtf8(dir / "mapped")));
  EXPECT_TRUE(platform::FolderInUse(platform::FromUtf8(dir / "cwd")));
  // The scratch folder counts too, since it contains held files and a working folder.
  EXPECT_TRUE(platform::FolderInUse(platform::FromUtf8(dir.path())));
  // Names that merely begin alike, a folder nobody holds, and one that does not exist.
  EXPECT_FALSE(platform::FolderInUse(platform::FromUtf8(dir / "app 1")));
  EXPECT_FALSE(platform::FolderInUse(platform::FromUtf8(dir / "app2")));
  EXPECT_FALSE(platform::FolderInUse(platform::FromUtf8(dir / "idle")));
  EXPECT_FALSE(platform::FolderInUse(platform::FromUtf8(dir / "gone")));
  // Held no longer.
  close(fd);
  munmap(mapped, 4096);
  // Once the descriptor is closed and the mapping removed, neither folder is in use.
  EXPECT_FALSE(platform::FolderInUse(platform::FromUtf8(dir / "app")));
  EXPECT_FALSE(platform::FolderInUse(platform::FromUtf8(dir / "mapped")));
}

// Authorising our program in the firewall: the logic driven through a stand-in firewall (already
// enabled, listed but disabled, not listed, and each failure with its printed message), and the
// system's firewall, which cannot be reached on Linux.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "install/Firewall.h"

using platform::FirewallCall;
using platform::FirewallResult;

namespace {

// Wide form of the program path, used as the fake's map key and compared with the added entry;
// kPathText is the same path in narrow form, used to build the expected printed lines.
const std::wstring kPath = L"/opt/Molvix Markaway/setup";
const std::string kPathText = "/opt/Molvix Markaway/setup";
// The code every failing case returns. The hex literal is unsigned and larger than INT32_MAX, so
// it needs a cast to be stored as int32_t. The printed messages show it back as 0x80070005.
constexpr int32_t kDenied = static_cast<int32_t>(0x80070005);

// A firewall whose answers the test sets: the programs it lists (and whether each is enabled) and
// where it fails.
class CFakeFirewall : public platform::CFirewall {
 public:
  // Result of BeginSession. A default FirewallResult counts as Ok, so each field left at {} means
  // no failure at that step; the session test sets only its code.
  FirewallResult session;
  FirewallResult open;                     // a failure of opening the profile
  FirewallResult find, add;                // failures inside the profile
  std::map<std::wstring, bool> listed;     // program -> enabled
  // Every entry AddApplication accepted, in order, so a test can check the fields that were sent.
  // It stays empty whenever adding fails.
  std::vector<platform::FirewallApplication> added;
  // sessionsEnded counts EndSession calls. profilesOpen goes up in the Profile constructor and
  // down in its destructor, so 0 after Authorize means each profile handed out was destroyed.
  int sessionsEnded = 0, profilesOpen = 0;

  FirewallResult BeginSession() override { return session; }
  void EndSession() override { ++sessionsEnded; }
  // On a set failure it returns that result without creating a profile. The FirewallCall tag
  // inside the result alone decides which call name gets printed, which is how manager, policy and
  // profile failures all come through here.
  FirewallResult OpenCurrentProfile(std::unique_ptr<platform::CFirewallProfile>& profile) override {
    if (!open.Ok()) return open;
    profile = std::make_unique<Profile>(*this);
    return FirewallResult{};
  }

 private:
  class Profile : public platform::CFirewallProfile {
   public:
    explicit Profile(CFakeFirewall& fw) : fw_(fw) { ++fw_.profilesOpen; }
    ~Profile() override { --fw_.profilesOpen; }
    // A set find failure returns before either output is written. Otherwise isListed is whether
    // the exact path is a key, and enabled is true only for a listed path mapped to true.
    FirewallResult FindApplication(const std::wstring& path, bool& isListed, bool& enabled) override {
      if (!fw_.find.Ok()) return fw_.find;
      auto it = fw_.listed.find(path);
      isListed = it != fw_.listed.end();
      enabled = isListed && it->second;
      return FirewallResult{};
    }
    // Records the entry and lists it under its image path, overwriting any earlier listing. A
    // later FindApplication would then report it with its enabled flag.
    FirewallResult AddApplication(const platform::FirewallApplication& app) override {
      if (!fw_.add.Ok()) return fw_.add;
      fw_.added.push_back(app);
      fw_.listed[app.imagePath] = app.enabled;
      return FirewallResult{};
    }

   private:
    // Held by reference, so a Profile must not outlive its fake; each test builds the fake inside
    // its loop body and finishes with it there.
    CFakeFirewall& fw_;
  };
};

// What one FirewallAuthorize call returned and everything it wrote to its stream.
struct Printed {
  int rc = 0;
  std::string text;
};

// Captures the output in memory with open_memstream. The stream is closed before buffer and size
// are read, because they are only certain to be up to date after fflush or fclose. The buffer
// belongs to the caller, so it is freed with free.
Printed Authorize(platform::CFirewall& firewall) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Printed p;
  p.rc = FirewallAuthorize(kPath, firewall, out);
  std::fclose(out);
  p.text.assign(buffer, size);
  std::free(buffer);
  return p;
}

// Fills the one %s with kPathText. Output longer than 255 characters would be cut short by
// snprintf.
std::string Line(const char* format) {
  char text[256];
  std::snprintf(text, sizeof text, format, kPathText.c_str());
  return text;
}

}  // namespace

TEST(Firewall, AddsAnEnabledEntryUnlessOneIsEnabledAlready) {
  const std::string enabled = Line("Authorized application %s is enabled in the firewall.\n");
  const std::string disabled = Line("Authorized application %s is disabled in the firewall.\n");
  const std::string nowEnabled = Line("Authorized application %s is now enabled in the firewall.\n");
  const struct {
    const char* name;
    bool listed, listedEnabled;
    std::string printed;
    bool adds;
  } cases[] = {
      {"already enabled", true, true, enabled, false},
      {"listed but disabled", true, false, disabled + nowEnabled, true},
      {"not listed", false, false, disabled + nowEnabled, true},
  };
  // A fresh fake per case, so the added list and both counters start empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeFirewall fw;
    if (c.listed) fw.listed[kPath] = c.listedEnabled;
    // An unrelated, disabled entry: a match must come from the exact path, not from any disabled
    // program in the list.
    fw.listed[L"/usr/bin/other"] = false;
    const Printed p = Authorize(fw);
    EXPECT_EQ(p.rc, 0);
    // A program that is not listed prints the same two lines as one listed but disabled: both
    // count as disabled, and both end with the entry added as enabled.
    EXPECT_EQ(p.text, c.printed);
    ASSERT_EQ(fw.added.size(), c.adds ? 1u : 0u);
    if (c.adds) {
      EXPECT_EQ(fw.added[0].imagePath, kPath);
      EXPECT_EQ(fw.added[0].name, L"Calderwise_steup1.0.0.1");
      EXPECT_EQ(fw.added[0].scope, 0);
      EXPECT_EQ(fw.added[0].ipVersion, 2);
      EXPECT_TRUE(fw.added[0].enabled);
    }
    // Ends the session exactly once, whether or not an entry was added.
    EXPECT_EQ(fw.profilesOpen, 0) << "the profile is released";
    EXPECT_EQ(fw.sessionsEnded, 1);
  }
}

// Failures before a profile exists (session, manager, policy, profile) give rc -1. Failures inside
// the profile still give 0. A lookup failure prints the failing call followed by the lookup step's
// line. An add failure prints the disabled line first, because the lookup succeeded.
TEST(Firewall, EachFailureIsPrintedAndEndsItsStep) {
  const std::string disabled = Line("Authorized application %s is disabled in the firewall.\n");
  const struct {
    const char* name;
    FirewallResult session, open, find, add;
    int rc;
    std::string printed;
  } cases[] = {
      {"session", FirewallResult::Failed(kDenied, FirewallCall::Session), {}, {}, {}, -1,
       "CoInitializeEx failed: 0x80070005\n"},
      {"manager", {}, FirewallResult::Failed(kDenied, FirewallCall::CreateManager), {}, {}, -1,
       "CoCreateInstance failed: 0x80070005\nWindowsFirewallInitialize failed: 0x80070005\n"},
      {"policy", {}, FirewallResult::Failed(kDenied, FirewallCall::LocalPolicy), {}, {}, -1,
       "get_LocalPolicy failed: 0x80070005\nWindowsFirewallInitialize failed: 0x80070005\n"},
      {"profile", {}, FirewallResult::Failed(kDenied, FirewallCall::CurrentProfile), {}, {}, -1,
       "get_CurrentProfile failed: 0x80070005\nWindowsFirewallInitialize failed: 0x80070005\n"},
      {"list, looking up", {}, {}, FirewallResult::Failed(kDenied, FirewallCall::AuthorizedApplications), {}, 0,
       "get_AuthorizedApplications failed: 0x80070005\nWindowsFirewallAppIsEnabled failed: 0x80070005\n"},
      {"enabled state", {}, {}, FirewallResult::Failed(kDenied, FirewallCall::Enabled), {}, 0,
       "get_Enabled failed: 0x80070005\nWindowsFirewallAppIsEnabled failed: 0x80070005\n"},
      {"list, adding", {}, {}, {}, FirewallResult::Failed(kDenied, FirewallCall::AuthorizedApplications), 0,
       disabled + "get_AuthorizedApplications failed: 0x80070005\n"},
      {"new entry", {}, {}, {}, FirewallResult::Failed(kDenied, FirewallCall::CreateApplication), 0,
       disabled + "CoCreateInstance failed: 0x80070005\n"},
      {"program path", {}, {}, {}, FirewallResult::Failed(kDenied, FirewallCall::ProcessImageFileName), 0,
       disabled + "put_ProcessImageFileName failed: 0x80070005\n"},
      {"name", {}, {}, {}, FirewallResult::Failed(kDenied, FirewallCall::Name), 0,
       disabled + "put_Name failed: 0x80070005\n"},
      {"add", {}, {}, {}, FirewallResult::Failed(kDenied, FirewallCall::Add), 0, disabled + "Add failed: 0x80070005\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeFirewall fw;
    fw.session = c.session;
    fw.open = c.open;
    fw.find = c.find;
    fw.add = c.add;
    const Printed p = Authorize(fw);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.text, c.printed);
    // No entry is ever recorded: either the add step is never reached, or its failure returns
    // before push_back.
    EXPECT_TRUE(fw.added.empty());
    // The profile is released even when a step inside it fails.
    EXPECT_EQ(fw.profilesOpen, 0);
    // A session that was not joined is not left.
    EXPECT_EQ(fw.sessionsEnded, c.session.Ok() ? 1 : 0);
  }
}

TEST(Firewall, ASessionJoinedInAnotherModeIsUsedButNotLeft) {
  const struct {
    int32_t session;
    int ended;
  } cases[] = {{0, 1}, {platform::kFirewallAlreadyJoined, 1}, {platform::kFirewallOtherMode, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    CFakeFirewall fw;
    // Only the code is set: a non-zero code in these two cases is still treated as a usable
    // session, and an entry is added.
    fw.session.code = c.session;
    const Printed p = Authorize(fw);
    EXPECT_EQ(p.rc, 0);
    // Streams the printed text so a failure shows which message came instead.
    EXPECT_EQ(fw.added.size(), 1u) << p.text;
    EXPECT_EQ(fw.sessionsEnded, c.ended);
  }
}

// The platform's own firewall fails at creating the manager, which is reported the same way as the
// fake's manager case, and rc is -1.
TEST(Firewall, TheSystemFirewallCannotBeReachedOnLinux) {
  const Printed p = Authorize(platform::SystemFirewall());
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.text, "CoCreateInstance failed: 0x80040154\nWindowsFirewallInitialize failed: 0x80040154\n");
}

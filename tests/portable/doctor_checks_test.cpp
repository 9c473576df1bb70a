// The doctor's judgements on facts of the test's own: a registration as the
// manager reports it, descriptor verdicts, the system environment's value,
// a log text, a route listing, failure actions.
#include <gtest/gtest.h>

#include "client/doctor_checks.h"

namespace zel {
namespace {

// The one registration that passes: type 0x10 is a process of its own, start type 2 is automatic,
// and the path is quoted because it contains a space. The closing true is program_exists. Tests
// spoil a fresh copy, so each failure comes from a single changed field.
ServiceRegistration healthy_registration() {
  return {{"\"C:\\Program Files\\Zel\\zel-tun-helper.exe\"", 0x10, 2, "LocalSystem"}, true};
}

TEST(DoctorChecksTest, PrintsOneLineOrOneJsonObjectPerFinding) {
  // An empty remedy leaves no trace: the line has no "Fix:" part and the JSON object has no
  // "remedy" key. Quotes inside the detail are escaped in the JSON form only.
  const Finding good{"ping", Verdict::ok, "the helper answers", ""};
  const Finding bad{"routes", Verdict::warn, "a \"route\" left", "Run zel-tun-ctl route-cleanup."};
  EXPECT_EQ(finding_line(good), "ok ping: the helper answers");
  EXPECT_EQ(finding_line(bad), "warn routes: a \"route\" left Fix: Run zel-tun-ctl route-cleanup.");
  EXPECT_EQ(finding_json(good), R"({"check":"ping","status":"ok","detail":"the helper answers"})");
  EXPECT_EQ(
      finding_json(bad),
      R"({"check":"routes","status":"warn","detail":"a \"route\" left","remedy":"Run zel-tun-ctl route-cleanup."})");
}

TEST(DoctorChecksTest, RegistrationMustBeAutomaticLocalSystemOwnProcessAndNameItsProgram) {
  using Read = Result<std::optional<ServiceRegistration>>;
  EXPECT_EQ(check_registration("Svc", Read(healthy_registration())).verdict, Verdict::ok);
  const Finding missing = check_registration("Svc", Read(std::nullopt));
  EXPECT_EQ(missing.verdict, Verdict::fail);
  EXPECT_EQ(missing.detail, "the service Svc is not registered");
  EXPECT_EQ(missing.remedy, "Run zel-tun-helper.exe --install as an administrator.");

  // Lambdas without captures convert to plain function pointers, so a table row can carry its own
  // edit. A row that captured something would not compile.
  struct Case {
    void (*spoil)(ServiceRegistration&);
    const char* phrase;
  };
  // The unquoted path is refused although it names the right program: Windows tries such a path
  // piece by piece at each space, so C:\Program.exe could be started in its place.
  const Case cases[] = {
      {[](ServiceRegistration& r) { r.service_type = 0x20; }, "service type 0x20, not its own process"},
      {[](ServiceRegistration& r) { r.start_type = 3; }, "start type 3, not automatic"},
      {[](ServiceRegistration& r) { r.account = ".\\someone"; }, "runs as .\\someone, not LocalSystem"},
      {[](ServiceRegistration& r) { r.binary_path = "C:\\Program Files\\Zel\\zel-tun-helper.exe"; },
       "has a space and no quotes"},
      {[](ServiceRegistration& r) { r.program_exists = false; }, "names no file"},
  };
  for (const Case& c : cases) {
    ServiceRegistration r = healthy_registration();
    c.spoil(r);
    const Finding f = check_registration("Svc", Read(r));
    EXPECT_EQ(f.verdict, Verdict::fail) << c.phrase;
    EXPECT_NE(f.detail.find(c.phrase), std::string::npos) << f.detail;
  }
  ServiceRegistration other_case = healthy_registration();
  // The account name is compared without regard to case.
  other_case.account = "localsystem";
  EXPECT_EQ(check_registration("Svc", Read(other_case)).verdict, Verdict::ok);
  const Finding unread = check_registration("Svc", Read(Error("Access is denied. (os error 5)")));
  EXPECT_EQ(unread.verdict, Verdict::fail);
  EXPECT_EQ(unread.detail, "cannot read the registration of Svc: Access is denied. (os error 5)");
}

TEST(DoctorChecksTest, ServiceMustRunAndServeThePipeItself) {
  using State = Result<std::optional<ServiceState>>;
  // State 4 is running and 1 is stopped, where there is no process and the pid is 0. An empty
  // optional means that the service does not exist.
  const State running = std::optional(ServiceState{4, 812});
  const State stopped = std::optional(ServiceState{1, 0});
  const State absent = std::optional<ServiceState>();
  EXPECT_EQ(check_running("Svc", running).detail, "Svc is running as pid 812");
  EXPECT_EQ(check_running("Svc", stopped).detail, "Svc is stopped");
  EXPECT_EQ(check_running("Svc", stopped).verdict, Verdict::fail);
  EXPECT_EQ(check_running("Svc", absent).verdict, Verdict::fail);
  EXPECT_EQ(check_running("Svc", State(Error("Access is denied. (os error 5)"))).verdict, Verdict::fail);

  const std::string pipe = "\\\\.\\pipe\\p";
  struct Case {
    State state;
    Result<std::uint32_t> server;
    Verdict verdict;
    const char* phrase;
    bool owned = true;  // the pipe object's owner is SYSTEM or Administrators
  };
  // Only a server pid equal to the running service's pid, on a pipe with a trusted owner, gives
  // ok. A stopped service cannot be the server, so pid 4 fails there too. Without a service there
  // is nothing to compare the pid with, and the verdict is warn whatever the owner is. If the
  // server's pid cannot be read, the error becomes the detail and the check fails.
  const Case cases[] = {
      {running, std::uint32_t{812}, Verdict::ok, "served by pid 812, the service's process"},
      {running, std::uint32_t{4}, Verdict::fail, "\\\\.\\pipe\\p is not served by the service Svc (server pid 4)"},
      {stopped, std::uint32_t{4}, Verdict::fail, "(server pid 4)"},
      {absent, std::uint32_t{4}, Verdict::warn, "no service Svc vouches for it"},
      {running, Error("The system cannot find the file specified. (os error 2)"), Verdict::fail, "(os error 2)"},
      // The service's pid, reused: the instance is a user's all the same.
      {running, std::uint32_t{812}, Verdict::fail,
       "\\\\.\\pipe\\p is not served by the service Svc (server pid 812; the pipe's owner is neither SYSTEM nor "
       "Administrators)",
       false},
      {absent, std::uint32_t{4}, Verdict::warn, "no service Svc vouches for it", false},
  };
  for (const Case& c : cases) {
    const Finding f = check_pipe_server(pipe, "Svc", c.state, c.server, c.owned);
    EXPECT_EQ(f.verdict, c.verdict) << c.phrase;
    EXPECT_NE(f.detail.find(c.phrase), std::string::npos) << f.detail;
  }
  // The remedy names the foreign process by its pid, so the operator knows what to end.
  EXPECT_NE(check_pipe_server(pipe, "Svc", running, std::uint32_t{4}).remedy.find("End process 4"), std::string::npos);
  // Never the service's own process to end.
  EXPECT_EQ(check_pipe_server(pipe, "Svc", running, std::uint32_t{812}, false).remedy.find("End process"),
            std::string::npos);
}

TEST(DoctorChecksTest, PingWarnsOnlyOnAnotherVersion) {
  // A helper of another version has still answered, hence warn; no answer at all is a fail.
  EXPECT_EQ(check_ping(std::string("0.1.0"), "0.1.0").verdict, Verdict::ok);
  const Finding other = check_ping(std::string("0.2.0"), "0.1.0");
  EXPECT_EQ(other.verdict, Verdict::warn);
  EXPECT_EQ(other.detail, "the helper is version 0.2.0, zel-tun-ctl 0.1.0");
  EXPECT_EQ(check_ping(Error("timed out waiting for the helper"), "0.1.0").verdict, Verdict::fail);
}

TEST(DoctorChecksTest, ProgramAndCoreMustBeLeftToAdministrators) {
  // The fields come in pairs of path and problem: the program file, its folder, then a folder
  // higher up. A nullopt problem means that nothing was found against that path.
  const PathVerdicts clean{"C:\\h\\zel-tun-helper.exe", std::nullopt, "C:\\h", std::nullopt, "", std::nullopt};
  PathVerdicts open_folder = clean;
  open_folder.folder_problem = "BU 可写 mask=0x001f01ff";
  EXPECT_EQ(check_helper_program(clean).verdict, Verdict::ok);
  const Finding refused = check_helper_program(open_folder);
  EXPECT_EQ(refused.verdict, Verdict::fail);
  EXPECT_EQ(refused.detail, "C:\\h can be changed by non-administrators (BU 可写 mask=0x001f01ff)");
  // With no verdicts to judge, the result is warn: ok would claim something that was not checked.
  EXPECT_EQ(check_helper_program(std::nullopt).verdict, Verdict::warn);
  // A tight list on the program's own folder is not enough. Whoever holds the delete-child right
  // on a parent, mask 0x40, can rename or remove the folder below it. The detail therefore names
  // the parent, C:\, and says "renamed or replaced" where the other problems say "changed".
  PathVerdicts movable = clean;
  movable.chain_folder = "C:\\";
  movable.chain_problem = "上级目录存在非管理员主体的删除子项权限 ACE (mask=0x00000040)";
  EXPECT_EQ(check_helper_program(movable).detail,
            "C:\\ can be renamed or replaced by non-administrators (上级目录存在非管理员主体的删除子项权限 ACE "
            "(mask=0x00000040))");

  // The false is from_environment, which makes the detail say "(beside the helper)"; the two true
  // values are exists and regular_file.
  CoreFacts core{"C:\\h\\nb-core.exe", false, true, true, clean};
  EXPECT_EQ(check_core(core).verdict, Verdict::ok);
  EXPECT_EQ(check_core(core).detail,
            "C:\\h\\nb-core.exe (beside the helper) and its folders can be changed only by "
            "administrators");
  struct Case {
    void (*spoil)(CoreFacts&);
    const char* phrase;
  };
  // A missing file is not a regular one either, so the first row clears both flags and shows that
  // absence is reported first. The last row names zel-tun-helper.exe because the path comes from
  // the verdicts, which this fixture borrows from the helper's case, and not from the core's own
  // path.
  const Case cases[] = {
      {[](CoreFacts& c) { c.exists = c.regular_file = false; }, "nb-core.exe (beside the helper) does not exist"},
      {[](CoreFacts& c) { c.regular_file = false; }, "is not a regular file"},
      {[](CoreFacts& c) { c.verdicts.file_problem = "owner S-1-5-21-1"; },
       "C:\\h\\zel-tun-helper.exe can be changed by non-administrators (owner S-1-5-21-1)"},
  };
  for (const Case& c : cases) {
    CoreFacts spoiled = core;
    c.spoil(spoiled);
    const Finding f = check_core(spoiled);
    EXPECT_EQ(f.verdict, Verdict::fail) << c.phrase;
    EXPECT_NE(f.detail.find(c.phrase), std::string::npos) << f.detail;
  }
  // This must stay after the loop: its rows copy core, and the first one expects the "(beside the
  // helper)" wording.
  core.from_environment = true;
  EXPECT_NE(check_core(core).detail.find("(ZEL_NB_CORE)"), std::string::npos);
}

TEST(DoctorChecksTest, TheDevSwitchFailsAndSaysWhatItOpens) {
  // The argument is the variable's text, or nullopt when it is not set. "1" switches it on and
  // fails, while "0" only warns: the variable is there but opens nothing.
  EXPECT_EQ(check_dev_switch(std::nullopt).verdict, Verdict::ok);
  const Finding on = check_dev_switch(std::string("1"));
  EXPECT_EQ(on.verdict, Verdict::fail);
  EXPECT_NE(on.detail.find("runs code as SYSTEM"), std::string::npos) << on.detail;
  EXPECT_NE(on.remedy.find("/v ZEL_HELPER_DEV /f"), std::string::npos) << on.remedy;
  EXPECT_EQ(check_dev_switch(std::string("0")).verdict, Verdict::warn);
}

TEST(DoctorChecksTest, TheLogWarnsWithTheLatestLineOfEachAlarm) {
  const std::string clean = "[unix_ms=1] service running\n[unix_ms=2] tarn-start: spawned nb-core pid=7\n";
  EXPECT_EQ(check_log({"C:\\ProgramData\\t", true, std::nullopt, clean}).verdict, Verdict::ok);
  EXPECT_EQ(check_log({"C:\\ProgramData\\t", false, std::nullopt, ""}).verdict, Verdict::warn);

  // The same alarm appears at unix_ms=3 and unix_ms=5, and only the later line is quoted. The CRLF
  // ending at unix_ms=4 must not leave a carriage return in the quote, and the last line counts
  // although no line feed ends it.
  const std::string troubled = clean +
                               "[unix_ms=3] ipv6-guard: lost pid=7 error=filter 1 gone; stopping core\n"
                               "[unix_ms=4] pipe loop ended: All pipe instances are busy. (os error 231)\r\n"
                               "[unix_ms=5] ipv6-guard: lost pid=9 error=filter 2 gone; stopping core\n"
                               "[unix_ms=6] ipv6-guard: stop failed pid=9 error=process still running\n"
                               "[unix_ms=7] ipv6-guard: app id differs from the core's image: id=a image=b";
  const Finding f = check_log({"C:\\ProgramData\\t", true, std::nullopt, troubled});
  EXPECT_EQ(f.verdict, Verdict::warn);
  EXPECT_EQ(f.detail,
            "the helper log says \"[unix_ms=4] pipe loop ended: All pipe instances are busy. (os error 231)\"; "
            "the helper log says \"[unix_ms=5] ipv6-guard: lost pid=9 error=filter 2 gone; stopping core\"; "
            "the helper log says \"[unix_ms=6] ipv6-guard: stop failed pid=9 error=process still running\"; "
            "the helper log says \"[unix_ms=7] ipv6-guard: app id differs from the core's image: id=a image=b\"");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  EXPECT_EQ(f.remedy.rfind("The service serves no pipe", 0), 0u) << f.remedy;

  // A folder the helper does not trust may hold a forged history: none of
  // its lines is quoted, and the remedy is the one that frees the folder.
  const Finding untrusted = check_log({"C:\\ProgramData\\t", true, "a link, not a folder", troubled});
  EXPECT_EQ(untrusted.verdict, Verdict::warn);
  EXPECT_EQ(untrusted.detail, "C:\\ProgramData\\t is not the helper's log folder (a link, not a folder)");
  EXPECT_EQ(untrusted.remedy.rfind("Sign out the user holding the folder, or restart the machine", 0), 0u)
      << untrusted.remedy;
}

TEST(DoctorChecksTest, LeftoverRoutesWarnOnlyWhileNoCoreRuns) {
  const std::vector<RouteCandidate> left = {{"0.0.0.0", "128.0.0.0", "198.18.0.1"},
                                            {"128.0.0.0", "128.0.0.0", "198.18.0.1"}};
  EXPECT_EQ(check_routes(std::vector<RouteCandidate>{}, false).verdict, Verdict::ok);
  const Finding leftover = check_routes(left, false);
  EXPECT_EQ(leftover.verdict, Verdict::warn);
  EXPECT_EQ(leftover.detail,
            "split-default routes left by a core that is gone: 0.0.0.0 mask 128.0.0.0 via "
            "198.18.0.1, 128.0.0.0 mask 128.0.0.0 via 198.18.0.1");
  EXPECT_EQ(leftover.remedy, "Run zel-tun-ctl route-cleanup.");
  // The same routes are in order while a core runs, since they are then in use.
  EXPECT_EQ(check_routes(left, true).verdict, Verdict::ok);
  EXPECT_EQ(check_routes(Error("route.exe did not exit within 30 s"), false).verdict, Verdict::warn);
}

TEST(DoctorChecksTest, OnlyAnAnswerAboutALiveRecordMeansTheHelpersCoreRuns) {
  using Answers = std::vector<Result<std::string>>;
  // This error text is the one that stands for "no live record". The other refusals below speak
  // about a core the helper has on record, so they count as running despite "ok":false.
  const std::string none = R"({"ok":false,"error":"guarded core not running"})";
  EXPECT_FALSE(helper_core_runs(Answers{}));
  EXPECT_FALSE(helper_core_runs(Answers{none, none}));
  // An unreachable helper or an answer that is not JSON proves nothing about a core and does not
  // count as one running.
  EXPECT_FALSE(helper_core_runs(Answers{Error("the helper could not be reached"), std::string("not json")}));
  EXPECT_TRUE(helper_core_runs(Answers{none, std::string(R"({"ok":true,"pid":7,"ipv6_guard":true})")}));
  // Its record, but not well guarded: still the helper's core.
  EXPECT_TRUE(helper_core_runs(Answers{std::string(R"({"ok":false,"error":"core has no IPv6 guard"})")}));
  EXPECT_TRUE(helper_core_runs(Answers{std::string(R"({"ok":false,"error":"ipv6-guard filter changed id=4"})")}));
}

TEST(DoctorChecksTest, AnErrorKeepsItsCausesAndItsCallOnOneLine) {
  EXPECT_EQ(error_detail(Error("plain")), "plain");
  // Context goes in front of the message, outermost first, and the name of the failed call closes
  // the line even though it belongs to the innermost error.
  EXPECT_EQ(error_detail(Error::os("Access is denied.", 5, "OpenServiceW").context("cannot query the service S")),
            "cannot query the service S: Access is denied. (os error 5) (failed call: OpenServiceW)");
  const Finding f = check_running("S", Result<std::optional<ServiceState>>(Error::os("Access is denied.", 5, "X")));
  EXPECT_EQ(f.detail, "cannot read the status of S: Access is denied. (os error 5) (failed call: X)");
}

TEST(DoctorChecksTest, RecoveryMustRestartThreeTimesAndForgetAfterADay) {
  // The policy is judged against itself, so this line fails if recovery_policy and the check ever
  // drift apart.
  EXPECT_EQ(check_recovery("Svc", recovery_policy()).verdict, Verdict::ok);
  const Finding unread = check_recovery("Svc", Error("The request is not supported. (os error 124)"));
  EXPECT_EQ(unread.verdict, Verdict::warn);
  // The reset period is in seconds, 86400 being one day, and the delays are in milliseconds: 5, 30
  // and 60 seconds. The space after each equals sign is part of the syntax of sc.
  EXPECT_NE(unread.remedy.find("sc failure Svc reset= 86400 actions= restart/5000/restart/30000/restart/60000"),
            std::string::npos);

  struct Case {
    void (*spoil)(RecoverySettings&);
    const char* difference;
  };
  // Actions are indexed from 0 but reported from 1, so actions[1] is the 2nd failure. An empty
  // list gives one difference for each of the three expected restarts, joined by "; ". A wrong
  // delay is shown in milliseconds beside the wanted value in seconds.
  const Case cases[] = {
      {[](RecoverySettings& s) { s.actions.clear(); },
       "no restart after the 1st failure; no restart after the 2nd failure; no restart after the 3rd failure"},
      {[](RecoverySettings& s) { s.actions[2].type = RECOVERY_ACTION_NONE; }, "no restart after the 3rd failure"},
      {[](RecoverySettings& s) { s.actions[1].delay_ms = 1000; }, "restart after the 2nd failure in 1000 ms, not 30 s"},
      {[](RecoverySettings& s) { s.reset_period_s = 0; }, "failure count reset after 0 s, not a day"},
      {[](RecoverySettings& s) { s.on_non_crash_failures = false; },
       "not applied when the service stops with an error"},
  };
  for (const Case& c : cases) {
    RecoverySettings settings = recovery_policy();
    c.spoil(settings);
    // The whole text is compared, not a part of it, so a spoiled setting must not bring in a
    // difference about another one.
    EXPECT_EQ(recovery_difference(settings), std::optional<std::string>(c.difference));
    EXPECT_EQ(check_recovery("Svc", settings).verdict, Verdict::warn);
  }
}

TEST(DoctorChecksTest, GuardConflictsAreNamedAndAnUnreadEngineIsNeverOk) {
  EXPECT_EQ(finding_line(check_guard_conflicts(std::vector<GuardConflict>())),
            "ok guard-conflicts: no filter of another program can override the IPv6 guard");
  // A failed read must not look like an empty list of conflicts: it gives warn, says that
  // conflicts are unknown, and keeps the code and the failed call.
  const Finding unread =
      check_guard_conflicts(Error::coded("filter-enum: WFP error=0x00000005", 5, "FwpmFilterCreateEnumHandle0"));
  EXPECT_EQ(unread.verdict, Verdict::warn);
  EXPECT_EQ(unread.detail,
            "cannot read the filtering engine's filters, so conflicts are unknown: filter-enum: WFP error=0x00000005 "
            "(failed call: FwpmFilterCreateEnumHandle0)");
  EXPECT_EQ(unread.remedy, "Run zel-tun-ctl doctor as an administrator.");
  // A permit that clears the action right can hold against an ordinary block in a sublayer of
  // lower weight. Weight 0xFFFF is printed as 65535, the highest a 16-bit weight can be, and a
  // missing weight as "unknown". An empty provider becomes "no provider", and the true flag
  // selects the callout wording over the permit one.
  const Finding named = check_guard_conflicts(
      std::vector<GuardConflict>{{41, "Other VPN permit", "Other VPN", 0xFFFF, false, std::nullopt},
                                 {42, "x", "", std::nullopt, true, std::nullopt}});
  EXPECT_EQ(named.verdict, Verdict::warn);
  EXPECT_EQ(named.detail,
            "2 filter(s) of other programs can let IPv6 past the guard: filter 41 \"Other VPN permit\" of provider "
            "\"Other VPN\" (sublayer weight 65535) permits and clears the action right; filter 42 \"x\" of no "
            "provider (sublayer weight unknown) hands the decision to a callout and clears the action right");
}

}  // namespace
}  // namespace zel

// The system tool runner: the Windows tools answered from /proc, and real programs on PATH.
#include "platform/tools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "main/port_owners.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/tools_builtin.h"
#include "support/bounds.h"
#include "support/recording_tool.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using platform::Stdio;
using platform::ToolCommand;
using testing_support::EnvGuard;
using testing_support::ListenerProcess;
using testing_support::TempDir;
using testing_support::write_script;

namespace {

// Pipes stdout, which a ToolCommand otherwise discards. If the tool cannot be started, it records
// a failure and returns an empty ToolOutput, so the caller can still read .out.
platform::ToolOutput run(const std::string& program, std::vector<std::string> args) {
  ToolCommand cmd{program, std::move(args)};
  cmd.stdout_mode = Stdio::Pipe;
  auto out = platform::run_tool(cmd);
  EXPECT_TRUE(out) << out.error();
  return out ? std::move(*out) : platform::ToolOutput{};
}

// Asks for all TCP sockets with numeric addresses and the owning PID column ("-ano"), limited to
// the IPv4 table ("-p tcp").
std::string netstat() {
  return run("netstat", {"-ano", "-p", "tcp"}).out;
}

TEST(NetstatTool, WindowsTableOfARealListener) {
  auto listener = platform::TcpListener::bind_loopback(7860);
  ASSERT_TRUE(listener);
  std::string out = netstat();
  std::string pid = std::to_string(::getpid());
  // rfind starting at position 0 can only match at 0, so this checks that the output begins with
  // the CRLF header.
  EXPECT_EQ(
      out.rfind("\r\nActive Connections\r\n\r\n"
                "  Proto  Local Address          Foreign Address        State           PID\r\n",
                0),
      0u)
      << out;
  EXPECT_NE(out.find("\r\n  TCP    127.0.0.1:7860         0.0.0.0:0              LISTENING       " +
                     pid + "\r\n"),
            std::string::npos)
      << out;
  // The listener belongs to this test process, so its own PID is the only owner expected.
  EXPECT_EQ(launcher::parse_netstat_listeners(out, 7860),
            (std::set<uint32_t>{static_cast<uint32_t>(::getpid())}));
  // 786 is a prefix of 7860. The parser must compare the whole port, so it finds nothing here.
  EXPECT_TRUE(launcher::parse_netstat_listeners(out, 786).empty());
}

// Each listener runs in a child process of its own, so every row carries a distinct PID.
TEST(NetstatTool, ListsIPv6SocketsAmongTcpOnlyWhenTheyTakeIPv4) {
  ListenerProcess v4("127.0.0.1", 7861);
  ListenerProcess dual("::", 7862);
  ListenerProcess v6_only("::", 7863, true);
  ListenerProcess other_loopback("127.0.0.2", 7863);
  ASSERT_TRUE(v4.ready() && dual.ready() && v6_only.ready() && other_loopback.ready());
  std::string out = netstat();
  EXPECT_NE(out.find("  TCP    [::]:7862              [::]:0                 LISTENING       " +
                     std::to_string(dual.pid()) + "\r\n"),
            std::string::npos)
      << out;
  // A listener on another loopback address still shows in the tcp table under its own address.
  EXPECT_NE(out.find("  TCP    127.0.0.2:7863         0.0.0.0:0              LISTENING       " +
                     std::to_string(other_loopback.pid()) + "\r\n"),
            std::string::npos)
      << out;
  // A whole PID column: the number alone could stand inside a port or another number.
  EXPECT_EQ(out.find(" " + std::to_string(v6_only.pid()) + "\r\n"), std::string::npos) << out;
  // The socket the tcp table leaves out shows in the tcpv6 table.
  std::string v6 = run("netstat", {"-ano", "-p", "tcpv6"}).out;
  EXPECT_NE(v6.find("  TCP    [::]:7863              [::]:0                 LISTENING       " +
                    std::to_string(v6_only.pid()) + "\r\n"),
            std::string::npos)
      << v6;

  EXPECT_EQ(launcher::parse_netstat_listeners(out, 7861), (std::set<uint32_t>{v4.pid()}));
  EXPECT_EQ(launcher::parse_netstat_listeners(out, 7862), (std::set<uint32_t>{dual.pid()}));
  // Neither an IPv6-only socket nor another loopback address keeps 127.0.0.1 from the port.
  EXPECT_TRUE(launcher::parse_netstat_listeners(out, 7863).empty());
}

TEST(NetstatTool, ConnectionsAndSwitches) {
  auto listener = platform::TcpListener::bind_loopback(7863);
  ASSERT_TRUE(listener);
  int client = testing_support::connect_loopback(7863);
  ASSERT_GE(client, 0);
  // Accepting gives both ends of the connection, so the table holds an ESTABLISHED row whose local
  // port is 7863.
  int served = ::accept(listener->fd(), nullptr, nullptr);

  std::string pid = std::to_string(::getpid());
  // The local side is the accepted socket on 7863. The foreign side is the client's ephemeral
  // port, matched by [0-9]+.
  std::regex established("  TCP    127\\.0\\.0\\.1:7863 +127\\.0\\.0\\.1:[0-9]+ +ESTABLISHED +" +
                         pid + "\r\n");
  EXPECT_TRUE(std::regex_search(netstat(), established));

  // Without -a no listeners, without -o no process column.
  std::string plain = run("netstat", {"-n"}).out;
  EXPECT_EQ(plain.find("LISTENING"), std::string::npos) << plain;
  // Without -o the line ends right after the state, with no PID column.
  EXPECT_NE(plain.find("ESTABLISHED\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("State\r\n"), std::string::npos) << plain;

  // An unknown protocol makes the tool exit with code 1.
  auto bad = run("netstat", {"-ano", "-p", "icmp"});
  EXPECT_EQ(bad.status.code, 1);
  ::close(served);
  ::close(client);
}

// sh -> sh -> sleep: the grandchild is found through the process table.
TEST(TaskkillTool, TreeTakesTheGrandchildToo) {
  platform::SpawnRequest r;
  r.program = "/bin/sh";
  // The trailing ":" keeps the inner shell as sleep's parent, and "& wait" keeps the outer one
  // alive, so the tree is three processes deep.
  r.args = {"-c", "sh -c 'sleep 60; :' & wait"};
  // A group of its own, ended before its leader is reaped (till then the number is ours), so that
  // nothing of the tree outlives the test, whatever its outcome.
  r.creation_flags = platform::CREATE_NEW_PROCESS_GROUP;
  auto child = platform::spawn(r);
  ASSERT_TRUE(child);
  uint32_t root = child->pid();
  // Kills the whole group when the test ends early through an ASSERT. The group number equals the
  // root's PID because the root leads its own group.
  struct GroupEnd {
    pid_t group;
    ~GroupEnd() {
      if (group > 0) ::killpg(group, SIGKILL);
    }
  } group_end{static_cast<pid_t>(root)};
  std::vector<uint32_t> tree;
  // The process table is scanned in repeated passes until nothing new joins. A PID is added only
  // after its parent, so in this chain tree[i-1] is the parent of tree[i]. The check retries until
  // three processes exist, since the inner shell and sleep appear a moment after the spawn.
  ASSERT_TRUE(testing_support::wait_until([&] {
    tree = {root};
    auto table = platform::list_processes();
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : table)
        if (std::find(tree.begin(), tree.end(), p.parent_pid) != tree.end() &&
            std::find(tree.begin(), tree.end(), p.pid) == tree.end()) {
          tree.push_back(p.pid);
          grew = true;
        }
    }
    return tree.size() == 3;
  }));

  // /T takes the whole tree and /F forces the end.
  auto out = run("taskkill", {"/PID", std::to_string(root), "/T", "/F"});
  EXPECT_EQ(out.status.code, 0);
  // Children first, each with its parent.
  std::string expected;
  // Walks the tree backwards, so the grandchild comes first. The root's parent is this test
  // process, hence getpid() at i == 0.
  for (std::size_t i = tree.size(); i-- > 0;)
    expected += "SUCCESS: The process with PID " + std::to_string(tree[i]) +
                " (child process of PID " +
                std::to_string(i == 0 ? ::getpid() : static_cast<pid_t>(tree[i - 1])) +
                ") has been terminated.\r\n";
  EXPECT_EQ(out.out, expected);
  // The root, not reaped yet, counts as gone.
  for (uint32_t pid : tree)
    EXPECT_TRUE(testing_support::wait_until([&] { return !platform::process_exists(pid); })) << pid;
  ::killpg(group_end.group, SIGKILL);
  // Disarms GroupEnd so that, once the root is reaped below, the destructor does not signal a
  // number that may be reused.
  group_end.group = 0;
  EXPECT_EQ(testing_support::wait_child(*child, "the killed tree's root to end").signal, SIGKILL);
}

TEST(TaskkillTool, SingleProcessMissingProcessAndBadArguments) {
  platform::SpawnRequest r;
  r.program = "sleep";
  r.args = {"60"};
  auto child = platform::spawn(r);
  ASSERT_TRUE(child);
  std::string pid = std::to_string(child->pid());
  // The tool name is matched case-insensitively with ".EXE" dropped, and switches may use "-" and
  // lowercase.
  auto out = run("TASKKILL.EXE", {"-pid", pid, "/f"});
  EXPECT_EQ(out.status.code, 0);
  // Without /T the line names no parent process.
  EXPECT_EQ(out.out, "SUCCESS: The process with PID " + pid + " has been terminated.\r\n");
  EXPECT_EQ(testing_support::wait_child(*child, "the killed sleeper to end").signal, SIGKILL);

  // A reaped process is not found; a zombie counts as gone as well.
  auto gone = platform::taskkill_tool({"/PID", pid, "/T", "/F"});
  EXPECT_EQ(gone.code, 128);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "ERROR: The process \"" + pid + "\" not found.\r\n");
  // 4294967295, the largest 32-bit value, and PID 0 are both reported as not found with 128, not
  // as bad arguments.
  EXPECT_EQ(run("taskkill", {"/PID", "4294967295", "/T", "/F"}).status.code, 128);
  EXPECT_EQ(platform::taskkill_tool({"/PID", "0"}).code, 128);

  auto bad = platform::taskkill_tool({"/X"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "ERROR: Invalid argument/option - '/X'.\r\nType \"TASKKILL /?\" for usage.\r\n");
  // /F without a /PID is a usage error with code 1.
  EXPECT_EQ(platform::taskkill_tool({"/F"}).code, 1);
}

TEST(TasklistTool, TableAndCsvOfOneProcess) {
  TempDir dir;
  // The symlink makes the process name "ollama" while sleep does the work.
  fs::create_symlink("/bin/sleep", dir.path() / "ollama");
  platform::SpawnRequest r;
  r.program = (dir.path() / "ollama").string();
  r.args = {"60"};
  auto child = platform::spawn(r);
  ASSERT_TRUE(child);
  // The name follows the exec a moment after the spawn returns.
  for (int i = 0; i < 1000; ++i) {
    auto info = platform::process_info(child->pid());
    if (info && info->name == "ollama") break;
    platform::sleep_ms(10);
  }
  std::string pid = std::to_string(child->pid());
  std::string filter = "PID eq " + pid;

  auto table = run("tasklist", {"/FI", filter, "/NH"});
  EXPECT_EQ(table.status.code, 0);
  // The PID is right-aligned in an 8-wide column. For example, "12345" gets 3 leading spaces.
  std::string padded_pid = std::string(8 - pid.size(), ' ') + pid;
  // Columns are 25, 8, 16, 11 and 12 wide, each followed by one space. So "ollama" takes 6 + 19
  // padding + 1 = 20 spaces, "Console" takes 7 + 9 + 1 = 10, and session "1" sits right-aligned in
  // 11. regex_match over the whole output proves there is exactly one row after the leading blank
  // line.
  std::regex row("\r\nollama {20}" + padded_pid + " Console {10} {10}1 +[0-9,]+ K\r\n");
  EXPECT_TRUE(std::regex_match(table.out, row)) << table.out;

  auto with_header = run("tasklist", {"/FI", filter});
  EXPECT_EQ(with_header.out.rfind("\r\nImage Name                     PID Session Name        "
                                  "Session#    Mem Usage\r\n"
                                  "========================= ======== ================ "
                                  "=========== ============\r\nollama ",
                                  0),
            0u)
      << with_header.out;

  auto csv = run("tasklist", {"/FI", filter, "/FO", "CSV", "/NH"});
  // The memory figure uses thousands separators in groups of three, as in "1,234 K".
  std::regex csv_row("\"ollama\",\"" + pid +
                     "\",\"Console\",\"1\",\"[0-9]{1,3}(,[0-9]{3})* K\"\r\n");
  EXPECT_TRUE(std::regex_match(csv.out, csv_row)) << csv.out;

  child->kill();
  testing_support::wait_child(*child, "the killed sleeper to end");
  for (const auto& args : {std::vector<std::string>{"/FI", filter, "/NH"},
                           std::vector<std::string>{"/FI", filter, "/FO", "CSV", "/NH"}}) {
    auto none = run("tasklist", args);
    EXPECT_EQ(none.status.code, 0);
    // No matching process still exits with 0, in both formats.
    EXPECT_EQ(none.out, "INFO: No tasks are running which match the specified criteria.\r\n");
  }
}

TEST(TasklistTool, FiltersAndErrors) {
  std::string self = std::to_string(::getpid());
  // Two /FI filters must both hold. The IMAGENAME wildcard matches the test binary's name
  // regardless of case.
  auto mine = run("tasklist", {"/FI", "PID eq " + self, "/FI", "IMAGENAME eq TOOLS_*", "/NH"});
  EXPECT_NE(mine.out.find(" " + self + " Console"), std::string::npos) << mine.out;
  // The "ne" filter excludes this process, so nothing matches.
  EXPECT_EQ(run("tasklist", {"/FI", "PID eq " + self, "/FI", "IMAGENAME ne tools_test"}).out,
            "INFO: No tasks are running which match the specified criteria.\r\n");
  // The /FO value is accepted in lowercase. Without a filter every process is listed, this one
  // included.
  EXPECT_NE(run("tasklist", {"/FO", "csv"}).out.find("\"" + self + "\""), std::string::npos);

  // A PID that is not a number makes the filter unrecognized.
  EXPECT_EQ(platform::tasklist_tool({"/FI", "PID eq abc"}).err,
            "ERROR: The search filter cannot be recognized.\r\n");
  EXPECT_EQ(platform::tasklist_tool({"/FI", "COLOR eq red"}).code, 1);
  EXPECT_EQ(platform::tasklist_tool({"/FO", "XML"}).code, 1);
  EXPECT_EQ(platform::tasklist_tool({"/Q"}).code, 1);
}

TEST(RunTool, RealProgramsThroughPath) {
  // stderr is not captured into out, and the exit status prints as "exit code: 4".
  auto echoed = run("sh", {"-c", "echo out; echo err >&2; exit 4"});
  EXPECT_EQ(echoed.out, "out\n");
  EXPECT_EQ(echoed.status.to_string(), "exit code: 4");

  ToolCommand quiet{"sh", {"-c", "echo dropped"}};
  auto q = platform::run_tool(quiet);  // stdout discarded by default
  ASSERT_TRUE(q);
  EXPECT_EQ(q->out, "");
  EXPECT_TRUE(q->status.success());

  // A program that is on no PATH folder fails to start, with an OS-style error text.
  auto missing = platform::run_tool(ToolCommand{"quimbrel-no-such-tool", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The third field adds variables to the child's environment.
  ToolCommand with_env{"sh", {"-c", "echo $BRISVANA_OLLAMA_DEST"}, {{"BRISVANA_OLLAMA_DEST", "x"}}};
  with_env.stdout_mode = Stdio::Pipe;
  EXPECT_EQ(platform::run_tool(with_env)->out, "x\n");
}

TEST(RunTool, WindowsToolNamesMapToLinuxPrograms) {
  TempDir dir;
  write_script(dir.path(), "curl", "echo stand-in curl \"$@\"");
  EnvGuard env;
  env.set("PATH", dir.path().string() + ":" + platform::env_var("PATH").value_or(""));
  EXPECT_EQ(run("curl.exe", {"-I", "x"}).out, "stand-in curl -I x\n");

  // Windows' tar is bsdtar.
  if (platform::find_in_path("bsdtar")) {
    EXPECT_NE(run("tar", {"--version"}).out.find("bsdtar"), std::string::npos);
  }
  // A stand-in earlier on PATH wins.
  write_script(dir.path(), "tar", "echo stand-in tar");
  // A "tar" earlier on PATH is chosen over bsdtar.
  EXPECT_EQ(run("tar", {"-xf", "a.zip"}).out, "stand-in tar\n");

  if (!platform::find_in_path("pwsh") && !platform::find_in_path("powershell")) {
    // With neither pwsh nor powershell installed, "powershell" cannot be started.
    auto ps = platform::run_tool(ToolCommand{"powershell", {"-NoProfile"}});
    ASSERT_FALSE(ps);
    EXPECT_EQ(ps.error(), "No such file or directory (os error 2)");
  }
}

// A PATH entry that is not UTF-8 is a folder like any other: the tools in it and in the
// folders after it are found, and tar still means bsdtar.
TEST(RunTool, FoundWhateverPathHolds) {
  TempDir dir;
  // The byte 0xff makes this folder name invalid UTF-8.
  const fs::path odd = dir.path() / "bin\xff";
  const fs::path later = dir.path() / "later";
  fs::create_directory(odd);
  fs::create_directory(later);
  write_script(odd, "curl", "echo stand-in curl");
  write_script(later, "pwsh", "echo stand-in pwsh");
  EnvGuard env;
  env.set("PATH", odd.string() + ":" + later.string() + ":/usr/bin:/bin");
  EXPECT_EQ(run("curl.exe", {}).out, "stand-in curl\n");
  // "powershell" is answered by the pwsh in a later folder, so the lookup continues past the odd
  // folder.
  EXPECT_EQ(run("powershell", {}).out, "stand-in pwsh\n");
  if (fs::exists("/usr/bin/bsdtar")) {
    EXPECT_NE(run("tar", {"--version"}).out.find("bsdtar"), std::string::npos);
  }
}

}  // namespace

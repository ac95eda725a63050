// Shell resolution with stub shells on a temporary PATH. The stubs are found,
// never run: only names, kinds, paths and argument lists are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kalvex-config/shell.hpp"
#include "test_support.hpp"

namespace kalvex_config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

bool host_has(const char* path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

class ShellTest : public ::testing::Test {
 protected:
  // Executable stubs in bin/, which becomes the whole PATH.
  void stubs(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const auto p = tmp_.write(fs::path("bin") / name, "#!/bin/sh\nexit 0\n");
      ::chmod(p.c_str(), 0755);
    }
    env_.set("PATH", (tmp_.path() / "bin").string());
  }
  fs::path bin(const char* name) const { return tmp_.path() / "bin" / name; }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(ShellTest, DefaultShellTakesOnlyTheKindFromShellAndSearchesAfresh) {
  stubs({"bash", "zsh", "cmd"});
  env_.set("SHELL", "/opt/elsewhere/bash");
  EXPECT_EQ(default_shell(), (ResolvedShell{bin("bash"), ShellKind::Bash}));
  env_.set("SHELL", "/usr/local/bin/fish");
  EXPECT_EQ(default_shell(), (ResolvedShell{bin("zsh"), ShellKind::Zsh}));
  env_.set("SHELL", std::nullopt);
  EXPECT_EQ(default_shell(), (ResolvedShell{bin("zsh"), ShellKind::Zsh}));
  env_.set("SHELL", "C:\\Windows\\System32\\CMD.EXE");
  EXPECT_EQ(default_shell(), (ResolvedShell{bin("cmd"), ShellKind::Cmd}));
}

TEST_F(ShellTest, AWindowsShellWithoutAnExecutableFallsBackToZsh) {
  stubs({"zsh"});
  env_.set("SHELL", "C:\\Windows\\System32\\CMD.EXE");
  LogCapture logs;
  EXPECT_EQ(default_shell(), (ResolvedShell{bin("zsh"), ShellKind::Zsh}));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "resolved default shell");
  EXPECT_EQ(events[0].fields["shell_kind"], "zsh");
  EXPECT_EQ(events[0].fields["shell_path"], bin("zsh").string());
}

TEST_F(ShellTest, DefaultShellEndsAtBinShWhenNothingElseIsFound) {
  stubs({});
  env_.set("SHELL", std::nullopt);
  const auto shell = default_shell();
  if (host_has("/bin/zsh")) {
    EXPECT_EQ(shell, (ResolvedShell{"/bin/zsh", ShellKind::Zsh}));
  } else if (host_has("/bin/bash")) {
    EXPECT_EQ(shell, (ResolvedShell{"/bin/bash", ShellKind::Bash}));
  } else {
    EXPECT_EQ(shell, (ResolvedShell{"/bin/sh", ShellKind::Sh}));
  }
}

TEST_F(ShellTest, RequestedValues) {
  stubs({"zsh", "bash"});
  env_.set("SHELL", std::nullopt);
  const auto fallback = default_shell();
  for (std::optional<std::string_view> auto_like : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                    std::optional<std::string_view>(" AUTO "),
                                                    std::optional<std::string_view>("\tAuto\n")}) {
    EXPECT_EQ(resolve_shell(auto_like), fallback);
  }
  EXPECT_EQ(resolve_shell(" bash "), (ResolvedShell{bin("bash"), ShellKind::Bash}));
  EXPECT_EQ(resolve_shell("ZSH"), (ResolvedShell{bin("zsh"), ShellKind::Zsh}));

  const auto fish = tmp_.write("shells/fish", "");
  const auto real_bash = tmp_.write("shells/bash", "");
  struct Case {
    std::string requested;
    std::optional<ShellError> error;
  };
  const std::vector<Case> failures = {
      {"fish", ShellError::unsupported("fish")},
      {"auto-ish", ShellError::unsupported("auto-ish")},
      {fish.string(), ShellError::unsupported(fish.string())},
      {"/nowhere/bash", ShellError::path_not_found("/nowhere/bash")},
      {(tmp_.path() / "shells").string() + "/", ShellError::unsupported((tmp_.path() / "shells").string() + "/")},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.requested);
    auto r = resolve_shell(c.requested);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error);
  }
  EXPECT_EQ(resolve_shell(real_bash.string()), (ResolvedShell{real_bash, ShellKind::Bash}));
  EXPECT_EQ(resolve_shell("fish").error().message(),
            "unsupported shell 'fish'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, sh, or a path to "
            "one of those executables");
  EXPECT_EQ(resolve_shell("/nowhere/bash").error().message(),
            "configured shell path '/nowhere/bash' does not exist or is not a file");
}

TEST_F(ShellTest, AShellNameWithoutAnExecutableFailsAndWarns) {
  stubs({"bash"});
  if (host_has("/usr/local/bin/pwsh")) GTEST_SKIP() << "this host has PowerShell";
  LogCapture logs;
  auto r = resolve_shell("PwSh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ShellError::executable_not_found("PwSh", ShellKind::PowerShell));
  EXPECT_EQ(r.error().message(), "configured shell 'PwSh' was recognized as powershell, but no executable was found");
  const auto warns = logs.at_least(kalvex::log::Level::warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "configured shell executable was not found");
  EXPECT_EQ(warns[0].fields["requested_shell"], "PwSh");
  EXPECT_EQ(warns[0].fields["shell_kind"], "powershell");

  stubs({"powershell"});
  EXPECT_EQ(resolve_shell("PwSh"), (ResolvedShell{bin("powershell"), ShellKind::PowerShell}));
  EXPECT_FALSE(resolve_shell("pwsh"));  // exactly "pwsh" looks for pwsh only
  stubs({"pwsh"});
  EXPECT_EQ(resolve_shell("pwsh"), (ResolvedShell{bin("pwsh"), ShellKind::PowerShell}));
}

TEST_F(ShellTest, ConfiguredShellIsLoggedOnSuccess) {
  stubs({"bash"});
  LogCapture logs;
  auto r = resolve_shell_config(ShellConfig{"bash"});
  ASSERT_TRUE(r);
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, kalvex::log::Level::info);
  EXPECT_EQ(events[0].target, "kalvex_config::shell");
  EXPECT_EQ(events[0].message, "resolved configured shell");
  EXPECT_EQ(events[0].fields["shell_path"], bin("bash").string());
}

TEST(ShellKinds, NamesAndPaths) {
  struct Case {
    const char* text;
    std::optional<ShellKind> kind;
  };
  const std::vector<Case> paths = {
      {"/bin/zsh", ShellKind::Zsh},
      {"C:\\Program Files\\PowerShell\\7\\PWSH.EXE", ShellKind::PowerShell},
      {"C:/tools/bash.exe", ShellKind::Bash},
      {"powershell", ShellKind::PowerShell},
      {".exe", std::nullopt},
      {"/usr/bin/fish", std::nullopt},
      {"/bin/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect_shell_kind(c.text), c.kind);
  }
  EXPECT_EQ(shell_kind_from_alias("CMD"), ShellKind::Cmd);
  EXPECT_EQ(shell_kind_from_alias(" sh"), std::nullopt);
  EXPECT_EQ(shell_kind_from_alias("auto"), std::nullopt);
}

TEST(ShellArgs, EachKindGetsItsArgumentForm) {
  const std::string cmd = "echo 'a b' && ls";
  EXPECT_EQ((ResolvedShell{"/bin/bash", ShellKind::Bash}.derive_exec_args(cmd, false)),
            (std::vector<std::string>{"-c", cmd}));
  EXPECT_EQ((ResolvedShell{"/bin/zsh", ShellKind::Zsh}.derive_exec_args(cmd, true)),
            (std::vector<std::string>{"-lc", cmd}));
  const std::string script = "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}\n" + cmd;
  EXPECT_EQ((ResolvedShell{"pwsh", ShellKind::PowerShell}.derive_exec_args(cmd, false)),
            (std::vector<std::string>{"-NoProfile", "-Command", script}));
  EXPECT_EQ((ResolvedShell{"pwsh", ShellKind::PowerShell}.derive_exec_args(cmd, true)),
            (std::vector<std::string>{"-Command", script}));
  EXPECT_EQ((ResolvedShell{"cmd", ShellKind::Cmd}.derive_exec_args(cmd, true)), (std::vector<std::string>{"/C", cmd}));

  const ResolvedShell zsh{"/bin/zsh", ShellKind::Zsh};
  const auto b = shell_command_builder(zsh, cmd, false);
  EXPECT_EQ(b.program(), "/bin/zsh");
  EXPECT_EQ(b.arguments(), (std::vector<std::string>{"-c", cmd}));
  EXPECT_EQ(render_shell_prompt(zsh), "Default shell: zsh\nShell path: /bin/zsh\nShell syntax: zsh");
}

}  // namespace
}  // namespace kalvex_config

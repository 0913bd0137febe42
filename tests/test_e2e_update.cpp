// The self-update of the real program, end to end: the built ombrisk runs as a child process on a
// private Xvfb display and is driven like a user would (Escape on the open dialog, the pointer over
// the title strip, Escape on the windows), against pages and an update served from this process.
// The served update is a small shell program that leaves a mark file in its current directory when
// it starts; it is signed with tools/sign-update.sh under certificates made for the run. Meanwhile
// a process of the new program's name runs elsewhere: the hand-over ends it only to start the
// update.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "support/e2e_driver.h"
#include "support/http_test_server.h"
#include "support/sanitizers.h"
#include "support/signed_block.h"
#include "tools/notice_cipher.h"

using namespace omb;
using namespace omb::test;
using namespace omb::test::e2e;
namespace fs = std::filesystem;

namespace {

constexpr char kMainTitle[] = "图文编辑器";
constexpr char kUpdateTitle[] = "自动更新";
constexpr char kUpdatePath[] = "/update/Ombrisk.exe";
constexpr char kMark[] = "update-started";
constexpr char kProgramName[] = "ombrisk";
constexpr char kNewName[] = "Ombrisk.exe";
constexpr char kFreeName[] = "Ombrisk(1).exe";

// Runs of this suite (in any checkout) take turns: a verified update ends every process named
// Ombrisk.exe on the machine, the program of another run's case among them.
constexpr char kLockFile[] = "/tmp/ombrisk-e2e-update.lock";

// The update: writes how it was started into the mark file of its current directory: the script
// file that the shell reads (started through its descriptor, the shell gets it as /dev/fd/<n>,
// which leads to the file) and the directory. Whatever follows "exit" is never read by the shell,
// so padding and the signature may follow.
constexpr char kUpdateScript[] =
    "#!/bin/sh\n"
    "{ echo \"argv0=$0\"; echo \"file=$(readlink -f \"$0\")\"; echo \"cwd=$(pwd)\"; } > update-started.part\n"
    "mv update-started.part update-started\n"
    "exit 0\n";

// Large enough to be fetched over all ten connections (at least 16 KiB a range).
constexpr std::size_t kUpdateSize = 200 * 1024;

// What is served at the update address.
enum class Body {
  Signed,      // signed by the publisher
  Unsigned,    // the program alone
  Tampered,    // signed, then one byte of the program part changed
  OtherSigner, // signed by a certificate other than the configured one
  CutShort,    // the signed file without its last bytes, served as a whole
  Injected,    // a signed script that does not end with "exit", a line of shell added to its
               // signature block as an unsigned attribute
  AttributesAsProgram,  // the DER of the signed update's signed attributes as the program, its
                        // block without them, the signature value kept
};

// How it is served.
enum class Serving {
  Plain,
  UnknownSizeCut,  // a plain 200 without Content-Length, ended by the server half-way
  RateLimited,     // slowly: the download is still running when the windows are closed
  CutForever,      // every response is cut after a few KiB: the download never completes
};

enum class CertSetting { Publisher, Unset, MissingFile };

enum class Ending {
  HandOver,             // the download ends; the hand-over ends the program
  CloseDuringDownload,  // both windows are closed (Escape) while the download runs
  NoUpdate,             // no update window; the main window is closed (Escape)
  TerminatedDuringDownload,   // SIGTERM while the download runs
  InterruptedDuringDownload,  // SIGINT (Ctrl+C) while the download runs
  HungUpDuringDownload,       // SIGHUP (the terminal closes) while the download runs
};

struct E2eCase {
  const char* name;
  Body body;
  Serving serving;
  CertSetting cert;
  const char* programName;  // the running program's file in the run directory
  bool staleFileInWay;      // an old Ombrisk.exe, not running, lies in the run directory
  const char* version;      // announced in the notice
  Ending ending;
  bool started;             // the update is started
  const char* keptName;     // the downloaded file left in the run directory, or nullptr
  const char* runFolder = "run";  // the run directory's name (bytes)
};

const E2eCase kCases[] = {
    {"VerifiedUpdateIsStartedAndKept", Body::Signed, Serving::Plain, CertSetting::Publisher, kProgramName, false,
     "2.0.0", Ending::HandOver, true, kNewName},
    {"UnsignedIsRemoved", Body::Unsigned, Serving::Plain, CertSetting::Publisher, kProgramName, false, "2.0.0",
     Ending::HandOver, false, nullptr},
    {"TamperedIsRemoved", Body::Tampered, Serving::Plain, CertSetting::Publisher, kProgramName, false, "2.0.0",
     Ending::HandOver, false, nullptr},
    {"WronglySignedIsRemoved", Body::OtherSigner, Serving::Plain, CertSetting::Publisher, kProgramName, false,
     "2.0.0", Ending::HandOver, false, nullptr},
    {"InjectedUnsignedAttributeRunsNothing", Body::Injected, Serving::Plain, CertSetting::Publisher, kProgramName,
     false, "2.0.0", Ending::HandOver, false, nullptr},
    {"AttributesPassedOffAsTheProgramAreRemoved", Body::AttributesAsProgram, Serving::Plain, CertSetting::Publisher,
     kProgramName, false, "2.0.0", Ending::HandOver, false, nullptr},
    {"CutShortFileIsRemoved", Body::CutShort, Serving::Plain, CertSetting::Publisher, kProgramName, false, "2.0.0",
     Ending::HandOver, false, nullptr},
    {"UnknownSizeCutIsRemoved", Body::Signed, Serving::UnknownSizeCut, CertSetting::Publisher, kProgramName, false,
     "2.0.0", Ending::HandOver, false, nullptr},
    {"NoCertificateConfiguredStartsNothing", Body::Signed, Serving::Plain, CertSetting::Unset, kProgramName, false,
     "2.0.0", Ending::HandOver, false, nullptr},
    {"MissingCertificateFileStartsNothing", Body::Signed, Serving::Plain, CertSetting::MissingFile, kProgramName,
     false, "2.0.0", Ending::HandOver, false, nullptr},
    {"RunningAsOmbriskExeUpdatesToAFreeName", Body::Signed, Serving::Plain, CertSetting::Publisher, kNewName, false,
     "2.0.0", Ending::HandOver, true, kFreeName},
    {"StaleFileInTheWayIsKeptWhenTheUpdateFails", Body::Tampered, Serving::Plain, CertSetting::Publisher,
     kProgramName, true, "2.0.0", Ending::HandOver, false, nullptr},
    {"CurrentVersionOpensNothing", Body::Signed, Serving::Plain, CertSetting::Publisher, kProgramName, false, "1.0.0",
     Ending::NoUpdate, false, nullptr},
    // unzip names a Chinese folder in raw GBK bytes, which are not UTF-8: "软件".
    {"RunFolderNamedInRawGbkBytes", Body::Signed, Serving::Plain, CertSetting::Publisher, kProgramName, false, "2.0.0",
     Ending::HandOver, true, kNewName, "\310\355\274\376"},
    {"ClosedDuringASlowDownload", Body::Signed, Serving::RateLimited, CertSetting::Publisher, kProgramName, false,
     "2.0.0", Ending::CloseDuringDownload, false, nullptr},
    {"TerminatedDuringASlowDownload", Body::Signed, Serving::RateLimited, CertSetting::Publisher, kProgramName, false,
     "2.0.0", Ending::TerminatedDuringDownload, false, nullptr},
    {"InterruptedDuringASlowDownload", Body::Signed, Serving::RateLimited, CertSetting::Publisher, kProgramName, false,
     "2.0.0", Ending::InterruptedDuringDownload, false, nullptr},
    {"HungUpDuringASlowDownload", Body::Signed, Serving::RateLimited, CertSetting::Publisher, kProgramName, false,
     "2.0.0", Ending::HungUpDuringDownload, false, nullptr},
    {"ClosedWhileTheServerCutsEveryResponse", Body::Signed, Serving::CutForever, CertSetting::Publisher,
     kProgramName, false, "2.0.0", Ending::CloseDuringDownload, false, nullptr},
};

// Test names and messages show the case by its name.
void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }

std::string Field(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 1;
  return text.substr(from, text.find('\n', from) - from);
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return "[" + out + "]";
}

class E2eUpdate : public ::testing::TestWithParam<E2eCase> {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<VirtualDisplay>(1024, 768);
    files_ = std::make_unique<TempDir>("ombrisk-e2e-files");
    ASSERT_FALSE(files_->path().empty());
    const std::string makeCert = std::string(OMBRISK_SOURCE_DIR) + "/tests/support/sign_make_cert.sh";
    for (const char* who : {"publisher", "other"})
      ASSERT_EQ(RunShell(ShellQuote(makeCert) + " " + ShellQuote(Cert(who)) + " " + ShellQuote(Key(who))), 0)
          << "could not make the " << who << " certificate";

    // The program part: the script, then comment lines up to the size.
    std::string program = kUpdateScript;
    for (int line = 0; program.size() < kUpdateSize; ++line)
      program += "# padding line " + std::to_string(line) + " of the test update\n";
    ASSERT_TRUE(WriteFile(*files_ / "program", program, 0755));
    ASSERT_EQ(Sign("program", "publisher", "signed"), 0);
    ASSERT_EQ(Sign("program", "other", "signed-other"), 0);
    program_ = program;
    signed_ = ReadFile(*files_ / "signed");

    // The same script without its "exit": the shell reads on past the program into the block.
    std::string open = program;
    const auto exitLine = open.find("exit 0\n");
    ASSERT_NE(exitLine, std::string::npos);
    open.erase(exitLine, 7);
    ASSERT_TRUE(WriteFile(*files_ / "program-open", open, 0755));
    ASSERT_EQ(Sign("program-open", "publisher", "signed-open"), 0);
    const std::string signedOpen = ReadFile(*files_ / "signed-open");
    auto block = SignedBlock::Parse(BlockOf(signedOpen));
    ASSERT_TRUE(block.has_value());
    block->signerFields().push_back(
        DerNode::Constructed(kDerContext1, {PrivateAttribute("\ntouch injected-started\n")}));
    injected_ = WithBlock(signedOpen, block->Encode());
    // What the publisher's key signed is the DER of the signed attributes; without them in the
    // block, the signature value is checked over the program part.
    auto withoutAttributes = SignedBlock::Parse(BlockOf(signed_));
    ASSERT_TRUE(withoutAttributes.has_value());
    const std::string attributes = withoutAttributes->SignedAttributesAsSigned();
    withoutAttributes->RemoveSignedAttributes();
    attributesAsProgram_ = SignedFile(attributes, withoutAttributes->Encode());
    signedByOther_ = ReadFile(*files_ / "signed-other");
    ASSERT_GT(signed_.size(), program_.size() + 24);
    ASSERT_EQ(signed_.compare(0, program_.size(), program_), 0);
  }

  static void TearDownTestSuite() {
    files_.reset();
    display_.reset();
  }

  static std::string Cert(const std::string& who) { return *files_ / (who + "-cert.pem"); }
  static std::string Key(const std::string& who) { return *files_ / (who + "-key.pem"); }
  static int Sign(const std::string& in, const std::string& who, const std::string& out) {
    const std::string tool = std::string(OMBRISK_SOURCE_DIR) + "/tools/sign-update.sh";
    return RunShell(ShellQuote(tool) + " " + ShellQuote(*files_ / in) + " " + ShellQuote(Cert(who)) + " " +
                    ShellQuote(Key(who)) + " " + ShellQuote(*files_ / out));
  }

  static std::string BodyBytes(Body body) {
    switch (body) {
      case Body::Signed: return signed_;
      case Body::Unsigned: return program_;
      case Body::Tampered: {
        // A byte of a padding comment: were it started, the changed program would still run.
        std::string b = signed_;
        const auto at = b.find("padding line 100 ");
        b[at] = 'P';
        return b;
      }
      case Body::OtherSigner: return signedByOther_;
      case Body::CutShort: return signed_.substr(0, signed_.size() - 10);
      case Body::Injected: return injected_;
      case Body::AttributesAsProgram: return attributesAsProgram_;
    }
    return {};
  }

  void SetUp() override {
    // Qt's libraries are not instrumented: the program's hand-offs through Qt's event queue (and
    // Qt's own threads: the file dialog's pool, D-Bus, the X connection) show as races.
    if (kThreadSanitizer) GTEST_SKIP() << "the real program's Qt threads cannot be checked by ThreadSanitizer";
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    lock_ = std::make_unique<FileLock>(kLockFile, 240s);
    ASSERT_TRUE(lock_->ok()) << "another run of this suite held " << kLockFile << " too long";
    ASSERT_TRUE(server_.ok());
    ASSERT_FALSE(root_.path().empty());
    desktop_ = std::make_unique<Desktop>(display_->display());
    // Nothing left from an earlier case.
    ASSERT_TRUE(desktop_->FindWindows(".").empty()) << "a window is still open on the display";
  }

  // The pages and the update, as the case wants them.
  void ServeFor(const E2eCase& c) {
    served_ = BodyBytes(c.body);
    server_.Serve("/Fennrow.asp", {.body = "1234"});
    const std::string notice = "[最新版本]" + std::string(c.version) + "[尾1][更新内容]修正了一些问题[尾2][下载地址]" +
                               server_.Url(kUpdatePath) + "[尾3]";
    server_.Serve("/UploadFiles/001.html", {.body = tools::EncipherToHex(FromUtf8(notice), Text()),
                                            .contentType = "text/html"});
    HttpRoute update{.body = served_};
    switch (c.serving) {
      case Serving::Plain: break;
      case Serving::UnknownSizeCut:
        update.ignoreRange = true;
        update.omitContentLength = true;
        update.cutAfter = static_cast<std::int64_t>(served_.size() / 2);
        break;
      case Serving::RateLimited: update.bytesPerSecond = 2000; break;
      case Serving::CutForever: update.cutAfter = 4096; break;
    }
    server_.Serve(kUpdatePath, update);
  }

  // A process whose executable file has the new program's name, idling outside the run directory.
  void StartBystander() {
    fs::create_directory(root_ / "bystander");
    const std::string named = root_ / ("bystander/" + std::string(kNewName));
    std::error_code ec;
    fs::copy_file("/bin/sh", named, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(chmod(named.c_str(), 0755), 0);
    SpawnOptions options;
    options.env = EnvironmentWith({});
    options.cwd = root_.path();
    bystander_ = std::make_unique<Child>(Spawn({named, "-c", "while :; do sleep 0.05; done"}, options));
    ASSERT_GT(bystander_->pid(), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::error_code e;
          return fs::read_symlink("/proc/" + std::to_string(bystander_->pid()) + "/exe", e).string() == named;
        },
        5s));
  }

  // Copies the program into the run directory and starts it there, from another directory.
  void StartProgram(const E2eCase& c) {
    runDir_ = root_ / c.runFolder;
    fs::create_directory(runDir_);
    programFile_ = runDir_ + "/" + c.programName;
    std::error_code ec;
    fs::copy_file(OMBRISK_PROGRAM, programFile_, ec);
    ASSERT_FALSE(ec) << "could not copy " << OMBRISK_PROGRAM << ": " << ec.message();
    ASSERT_EQ(chmod(programFile_.c_str(), 0755), 0);
    programBytes_ = ReadFile(programFile_);
    if (c.staleFileInWay) {
      stale_ = "#!/bin/sh\necho old > stale-started\n";
      ASSERT_TRUE(WriteFile(runDir_ + "/" + kNewName, stale_, 0755));
    }
    std::optional<std::string> cert;
    if (c.cert == CertSetting::Publisher) cert = Cert("publisher");
    if (c.cert == CertSetting::MissingFile) cert = root_ / "no-such-cert.pem";

    SpawnOptions options;
    options.env = ProgramEnvironment(display_->display(), server_.port(), cert, root_.path());
    options.cwd = root_.path();
    options.outputFile = root_ / "program-output.txt";
    beside_ = ListDirectory(root_.path());
    program_child_ = std::make_unique<Child>(Spawn({programFile_}, options));
    ASSERT_GT(program_child_->pid(), 0);
  }

  // What lies beside the run directory now that was not there before the start (the program's
  // output and a screenshot aside).
  std::vector<std::string> NewBesideTheRunDirectory() const {
    std::vector<std::string> added;
    for (const std::string& name : ListDirectory(root_.path()))
      if (name != "program-output.txt" && name != "update-window.png" && std::find(beside_.begin(), beside_.end(), name) == beside_.end())
        added.push_back(name);
    return added;
  }

  std::string ProgramOutput() const { return "\n--- program output ---\n" + ReadFile(root_ / "program-output.txt"); }
  bool ProgramRunning() const { return IsRunning(program_child_->pid()); }

  // Escape on the open dialog (the only window until then), then waits for the main window.
  std::string CancelOpenDialogAndFindMainWindow() {
    std::string main;
    for (int attempt = 0; attempt < 3 && main.empty(); ++attempt) {
      std::string dialog;
      WaitUntil(
          [&] {
            if (!ProgramRunning()) return true;
            for (const auto& id : desktop_->FindWindows(".")) {
              const std::string name = desktop_->WindowName(id);
              if (name == kMainTitle) {
                main = id;
                return true;
              }
              if (!name.empty()) dialog = id;
            }
            return !dialog.empty();
          },
          30s);
      if (!main.empty() || dialog.empty()) break;
      desktop_->PressKeyIn(dialog, "Escape");
      main = desktop_->WaitForWindow(std::string("^") + kMainTitle + "$", 5s);
    }
    return main;
  }

  // Moves the pointer to and fro over the main window's title strip (clear of the title buttons)
  // until done() says so; false when it never did within the limit.
  template <typename Done>
  bool HoverTitleStripUntil(const std::string& main, Done done, std::chrono::milliseconds limit) {
    const auto g = desktop_->Geometry(main);
    if (!g) return false;
    const int x = g->x + g->width / 3, y = g->y + 12;
    int round = 0;
    return WaitUntil(
        [&] {
          if (done()) return true;
          const int dx = (round++ % 2) * 40;
          desktop_->MovePointer({{x + dx, y}, {x + dx + 3, y + 2}, {x + dx + 6, y + 4}, {x + dx + 9, y + 2}});
          return done();
        },
        limit);
  }

  std::vector<std::string> ExpectedListing(const E2eCase& c) const {
    std::set<std::string> names = {c.programName};
    if (c.staleFileInWay) names.insert(kNewName);
    if (c.keptName) names.insert(c.keptName);
    if (c.started) names.insert(kMark);
    return {names.begin(), names.end()};
  }

  static std::unique_ptr<VirtualDisplay> display_;
  static std::unique_ptr<TempDir> files_;
  static std::string program_, signed_, signedByOther_, injected_, attributesAsProgram_;

  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<Desktop> desktop_;
  HttpTestServer server_;
  TempDir root_{"ombrisk-e2e-case"};
  std::string served_;
  std::string runDir_, programFile_, programBytes_, stale_;
  std::vector<std::string> beside_;
  std::unique_ptr<Child> program_child_;
  std::unique_ptr<Child> bystander_;
};

std::unique_ptr<VirtualDisplay> E2eUpdate::display_;
std::unique_ptr<TempDir> E2eUpdate::files_;
std::string E2eUpdate::program_;
std::string E2eUpdate::signed_;
std::string E2eUpdate::signedByOther_;
std::string E2eUpdate::injected_;
std::string E2eUpdate::attributesAsProgram_;

TEST_P(E2eUpdate, Run) {
  const E2eCase& c = GetParam();
  ServeFor(c);
  ASSERT_NO_FATAL_FAILURE(StartBystander());
  ASSERT_NO_FATAL_FAILURE(StartProgram(c));

  const std::string main = CancelOpenDialogAndFindMainWindow();
  if (main.empty()) {
    const bool running = ProgramRunning();
    const auto early = program_child_->Wait(running ? 0ms : 5s);
    FAIL() << "the main window did not show; the program: " << (running ? "still running" : DescribeStatus(early))
           << "; windows: " << Join(desktop_->FindWindows(".")) << ProgramOutput();
  }
  const auto geometry = desktop_->Geometry(main);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->width, 681);
  EXPECT_EQ(geometry->height, 659);
  // Centred on the 1024x768 screen.
  EXPECT_NEAR(geometry->x, (1024 - 681) / 2, 1);
  EXPECT_NEAR(geometry->y, (768 - 659) / 2, 1);

  const auto updateRequested = [&] { return !server_.RequestsFor(kUpdatePath).empty(); };
  std::optional<int> status;
  switch (c.ending) {
    case Ending::HandOver: {
      // The download is quick: the update window may have come and gone between two looks.
      ASSERT_TRUE(HoverTitleStripUntil(main, [&] { return updateRequested() || !ProgramRunning(); }, 20s))
          << "moving over the title strip started no download" << ProgramOutput();
      EXPECT_TRUE(updateRequested()) << "the program ended without downloading" << ProgramOutput();
      status = program_child_->Wait(60s);
      break;
    }
    case Ending::NoUpdate: {
      // Long enough for many movement events; nothing may open.
      HoverTitleStripUntil(main, [] { return false; }, 1500ms);
      EXPECT_TRUE(desktop_->FindWindows(kUpdateTitle).empty()) << "an update window opened";
      EXPECT_TRUE(ProgramRunning()) << "the program ended by itself" << ProgramOutput();
      ASSERT_TRUE(desktop_->PressKeyIn(main, "Escape"));
      status = program_child_->Wait(20s);
      EXPECT_FALSE(updateRequested()) << "the update was downloaded";
      break;
    }
    case Ending::CloseDuringDownload: {
      std::string update;
      ASSERT_TRUE(HoverTitleStripUntil(
          main,
          [&] {
            update = desktop_->WaitForWindow(kUpdateTitle, 0ms);
            return !update.empty() || !ProgramRunning();
          },
          20s))
          << "no update window opened" << ProgramOutput();
      ASSERT_FALSE(update.empty()) << "the program ended early" << ProgramOutput();
      // The download's file exists while the download runs.
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(runDir_ + "/" + kNewName); }, 10s))
          << "the download created no file" << ProgramOutput();
      if (c.serving == Serving::RateLimited) {
        // Some progress for the picture: the label and the bar follow every 200 ms.
        std::this_thread::sleep_for(1500ms);
        const std::string shot = root_ / "update-window.png";
        EXPECT_TRUE(desktop_->Screenshot(shot) && fs::file_size(shot) > 0) << "no screenshot";
        if (const char* copy = std::getenv("OMBRISK_E2E_SCREENSHOT"); copy && *copy) {
          std::error_code ec;
          fs::copy_file(shot, copy, fs::copy_options::overwrite_existing, ec);
          EXPECT_FALSE(ec) << "could not copy the screenshot to " << copy;
        }
      }
      // The update window closes; the download goes on.
      ASSERT_TRUE(desktop_->PressKeyIn(update, "Escape"));
      ASSERT_TRUE(desktop_->WaitUntilGone(kUpdateTitle, 10s)) << "the update window stayed";
      EXPECT_TRUE(ProgramRunning()) << ProgramOutput();
      EXPECT_TRUE(fs::exists(runDir_ + "/" + kNewName)) << "the download stopped with its window";
      // The last window closes during the download.
      ASSERT_TRUE(desktop_->PressKeyIn(main, "Escape"));
      status = program_child_->Wait(20s);
      break;
    }
    case Ending::TerminatedDuringDownload:
    case Ending::InterruptedDuringDownload:
    case Ending::HungUpDuringDownload: {
      // The update window open, its download running: the program is asked to end by a signal,
      // and ends as when its last window closes, with the clean-up and the exit routine.
      ASSERT_TRUE(HoverTitleStripUntil(
          main, [&] { return !desktop_->WaitForWindow(kUpdateTitle, 0ms).empty() || !ProgramRunning(); }, 20s))
          << "no update window opened" << ProgramOutput();
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(runDir_ + "/" + kNewName); }, 10s))
          << "the download created no file" << ProgramOutput();
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(ProgramRunning()) << ProgramOutput();
      const int signal = c.ending == Ending::TerminatedDuringDownload ? SIGTERM
                         : c.ending == Ending::InterruptedDuringDownload ? SIGINT
                                                                         : SIGHUP;
      ASSERT_EQ(::kill(program_child_->pid(), signal), 0);
      status = program_child_->Wait(20s);
      break;
    }
  }

  const std::string output = ProgramOutput();
  ASSERT_TRUE(status.has_value()) << "the program did not end" << output;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeStatus(status) << output;
  for (const char* report : {"runtime error", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer"})
    EXPECT_EQ(output.find(report), std::string::npos) << output;

  const std::string mark = runDir_ + "/" + kMark;
  if (c.started) {
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(mark); }, 10s)) << "the update was not started" << output;
    const std::string report = ReadFile(mark);
    EXPECT_EQ(fs::path(Field(report, "file")).filename().string(), c.keptName) << report;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(Field(report, "cwd"), runDir_, ec)) << "started elsewhere: " << report;
    const std::string kept = runDir_ + "/" + c.keptName;
    EXPECT_EQ(ReadFile(kept), served_) << "the kept update differs from the served one";
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0100, 0u) << "the kept update is not executable";
  } else {
    // The hand-over decides before the program ends; a start would show within this time.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(mark)) << "the update was started" << output;
  }
  // The hand-over ends the process of the new program's name just before it starts the update,
  // and never otherwise.
  EXPECT_EQ(IsRunning(bystander_->pid()), !c.started)
      << (c.started ? "the process of the new program's name was left running"
                    : "a process was ended, though no update was started")
      << output;
  EXPECT_EQ(Join(ListDirectory(runDir_)), Join(ExpectedListing(c))) << output;
  EXPECT_EQ(Join(NewBesideTheRunDirectory()), "[]") << "written outside the run directory" << output;
  EXPECT_TRUE(ReadFile(programFile_) == programBytes_) << "the running program's file changed";
  if (c.staleFileInWay) {
    EXPECT_EQ(ReadFile(runDir_ + "/" + kNewName), stale_) << "the file in the way changed";
  }
  EXPECT_TRUE(desktop_->FindWindows(".").empty()) << "a window outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eUpdate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<E2eCase>& info) { return std::string(info.param.name); });

// A process that carries the new program's name and, asked to end by the hand-over, renames an
// unsigned program over the downloaded file before it goes: between the check and the start.
class E2eUpdatePlanted : public E2eUpdate {};

TEST_P(E2eUpdatePlanted, TheFileCheckedIsTheFileStarted) {
  const E2eCase& c = GetParam();
  ServeFor(c);
  ASSERT_NO_FATAL_FAILURE(StartProgram(c));
  fs::create_directory(root_ / "named");
  const std::string named = root_ / ("named/" + std::string(kNewName));
  std::error_code ec;
  fs::copy_file("/bin/sh", named, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(chmod(named.c_str(), 0755), 0);
  const std::string planted = root_ / "planted";
  const std::string plantedMark = runDir_ + "/planted-started";
  const std::string plantedProgram = "#!/bin/sh\necho planted > " + ShellQuote(plantedMark) + "\n";
  ASSERT_TRUE(WriteFile(planted, plantedProgram, 0755));
  const std::string downloaded = runDir_ + "/" + kNewName;
  SpawnOptions options;
  options.env = EnvironmentWith({});
  options.cwd = root_.path();
  const std::string onTerm = "mv " + ShellQuote(planted) + " " + ShellQuote(downloaded) + "; exit 0";
  Child plantOnEnd(Spawn({named, "-c", "trap " + ShellQuote(onTerm) + " TERM; while :; do sleep 0.05; done"}, options));
  ASSERT_GT(plantOnEnd.pid(), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code e;
        return fs::read_symlink("/proc/" + std::to_string(plantOnEnd.pid()) + "/exe", e).string() == named;
      },
      5s));

  const std::string main = CancelOpenDialogAndFindMainWindow();
  ASSERT_FALSE(main.empty()) << "the main window did not show" << ProgramOutput();
  ASSERT_TRUE(HoverTitleStripUntil(
      main, [&] { return !server_.RequestsFor(kUpdatePath).empty() || !ProgramRunning(); }, 20s))
      << "moving over the title strip started no download" << ProgramOutput();
  const auto status = program_child_->Wait(60s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeStatus(status) << ProgramOutput();
  const auto planterStatus = plantOnEnd.Wait(5s);
  ASSERT_TRUE(planterStatus && WIFEXITED(*planterStatus)) << "the process of the new program's name was not asked to end";
  EXPECT_EQ(ReadFile(downloaded), plantedProgram) << "nothing was planted";

  EXPECT_TRUE(WaitUntil([&] { return fs::exists(runDir_ + "/" + kMark); }, 10s))
      << "the checked update was not started" << ProgramOutput();
  std::this_thread::sleep_for(500ms);  // a second start would show within this time
  EXPECT_FALSE(fs::exists(plantedMark)) << "the program planted after the check was started";
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eUpdatePlanted, ::testing::Values(kCases[0]),
                         [](const ::testing::TestParamInfo<E2eCase>& info) { return std::string(info.param.name); });

}  // namespace

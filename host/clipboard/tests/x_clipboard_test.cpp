// The bridge over the real X clipboard of an Xvfb, driven by the UI's
// gateway, loader and write coordinator, with xclip as the other program
// and ImageMagick making and comparing the pictures. The clipboard is read
// on the bridge's worker over a connection of its own (XSelectionReader);
// owners of the tests' own (clipboard_owner.py) never answer or announce a
// transfer far over the limit, while a window of this process keeps drawing.
// Writes take the clipboard from a program that took it after the last event
// this process saw, and say so when the server ignores them.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QElapsedTimer>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tarnuvo/host/clipboard/clipboard_bridge.hpp"
#include "tarnuvo/host/clipboard/x_selection_reader.hpp"
#include "tarnuvo/host/clipboard/x_server_time.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"
#include "tarnuvo/ui/testing/x_session.hpp"
#include "received_task.hpp"

namespace tarnuvo::host {
namespace {

namespace fs = std::filesystem;
using tarnuvo::testing::read_file;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;
using ui::testing::runServing;
using ui::testing::XclipOffer;

template <class F>
bool spin(F done, int ms = 20000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

std::string xclip_out(const std::string& type, const fs::path& into) {
  return "timeout 10 xclip -selection clipboard -o -t " + type + " > " + shell_quote(into.string());
}

class XClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::testing::xSkipReason().empty()) GTEST_SKIP() << ui::testing::xSkipReason();
    for (const char* tool : {"xclip", "convert", "compare", "timeout"}) {
      if (!tarnuvo::testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // As the program has it: the bridge registered in its clipboard table,
    // reading over a connection of its own on its worker.
    XSelectionReader::Options read;
    read.clock = clock;
    reader.emplace(read);
    channels.emplace(messenger);
    ClipboardBridge::Options options;
    options.reader = &*reader;
    bridge.emplace(*channels, clipboard, options);
    gateway.emplace(messenger);
  }
  void TearDown() override {
    gateway.reset();
    bridge.reset();
    channels.reset();
    reader.reset();
  }

  ui::ClipboardSelectionResult load() {
    ui::ClipboardSelectionLoader::Collaborators with;
    with.supportDirectory = [this] { return std::optional<fs::path>(dir / "support"); };
    ui::ClipboardSelectionLoader loader(*gateway, with);
    std::optional<ui::ClipboardSelectionResult> got;
    loader.load([&](ui::ClipboardSelectionResult r) { got = std::move(r); });
    EXPECT_TRUE(spin([&] { return got.has_value(); }));
    return got.value_or(ui::ClipboardSelectionResult{});
  }
  ui::ClipboardImageReadResult read_image() {
    std::optional<ui::ClipboardImageReadResult> got;
    gateway->readClipboardImage((dir / "support/outgoing-clipboard").string(),
                                [&](ui::ClipboardImageReadResult r) { got = std::move(r); });
    EXPECT_TRUE(spin([&] { return got.has_value(); }));
    return got.value_or(ui::ClipboardImageReadResult{});
  }
  std::string write(const fs::path& file, bool is_text) {
    ui::ClipboardWriteCoordinator coordinator(
        *gateway,
        [file](const ui::TransferTask&, std::function<void(std::optional<std::string>)> answer) {
          answer(file.string());
        },
        nullptr, nullptr);
    std::optional<std::string> got;
    coordinator.copyTask(received_task("task", is_text), [&](std::string r) { got = std::move(r); });
    EXPECT_TRUE(spin([&] { return got.has_value(); }));
    return got.value_or("");
  }
  void convert(const std::string& arguments) {
    ASSERT_EQ(tarnuvo::testing::run_command("convert " + arguments).exit_code, 0) << arguments;
  }

  TempDir dir;
  // Real time unless a test moves it by hand.
  std::shared_ptr<const Clock> clock = Clock::system();
  std::optional<XSelectionReader> reader;
  ui::BinaryMessenger messenger;
  QtSystemClipboard clipboard;
  std::optional<HostChannels> channels;
  std::optional<ClipboardChannel> bridge;
  std::optional<ui::NativeClipboardGateway> gateway;
};

TEST_F(XClipboardTest, PngIsStagedByteIdenticalAndItsBmpWithEqualPixels) {
  const fs::path png = dir / "picture.png";
  const fs::path bmp = dir / "picture.bmp";
  convert("-size 40x30 gradient:red-blue -depth 8 " + shell_quote(png.string()));
  // Uncompressed: run-length encoded bitmaps are refused.
  convert(shell_quote(png.string()) + " -compress none " + shell_quote("bmp:" + bmp.string()));
  {
    XclipOffer offer("image/png", png);
    ASSERT_TRUE(offer.ready());
    auto staged = load();
    ASSERT_EQ(staged.status, ui::ClipboardSelectionStatus::ok) << staged.code.value_or("");
    ASSERT_TRUE(staged.stagedPath);
    EXPECT_EQ(fs::path(*staged.stagedPath).parent_path(), dir / "support/outgoing-clipboard");
    EXPECT_EQ(tarnuvo::testing::run_command("cmp " + shell_quote(png.string()) + " " + shell_quote(*staged.stagedPath)).exit_code, 0);
  }
  {
    XclipOffer offer("image/bmp", bmp);
    ASSERT_TRUE(offer.ready());
    auto staged = load();
    ASSERT_EQ(staged.status, ui::ClipboardSelectionStatus::ok) << staged.code.value_or("");
    const auto ae = tarnuvo::testing::run_command("compare -metric AE " + shell_quote(png.string()) + " " +
                                                  shell_quote(*staged.stagedPath) + " null: 2>&1");
    EXPECT_EQ(ae.output, "0");
    EXPECT_EQ(read_file(*staged.stagedPath).substr(1, 3), "PNG");
  }
}

TEST_F(XClipboardTest, WidePngStagesUnchangedButAsBmpIsTooLarge) {
  const fs::path png = dir / "wide.png";
  const fs::path bmp = dir / "wide.bmp";
  // ImageMagick's policy refuses sides over 16000 pixels; Qt makes these.
  QImage wide(20000, 100, QImage::Format_RGB32);
  wide.fill(qRgb(255, 165, 0));
  ASSERT_TRUE(wide.save(QString::fromStdString(png.string()), "png"));
  ASSERT_TRUE(wide.save(QString::fromStdString(bmp.string()), "bmp"));
  {
    XclipOffer offer("image/png", png);
    ASSERT_TRUE(offer.ready());
    auto read = read_image();
    ASSERT_EQ(read.status, ui::ClipboardImageReadStatus::ok) << read.code.value_or("");
    EXPECT_EQ(read_file(*read.path), read_file(png));
  }
  {
    XclipOffer offer("image/bmp", bmp);
    ASSERT_TRUE(offer.ready());
    auto read = read_image();
    EXPECT_EQ(read.status, ui::ClipboardImageReadStatus::tooLarge);
    EXPECT_EQ(read.code, "image_dimensions_exceeded");
  }
}

TEST_F(XClipboardTest, UriListGivesLocalFilesOnce) {
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "bb");
  const std::string a = "file://" + (dir / "a.txt").string();
  write_file(dir / "list", a + "\r\nfile://otherhost/x\r\nhttp://example.org/y\r\nfile://" +
                               (dir / "b.txt").string() + "\r\n" + a + "\r\nfile:///bad%ff\r\n");
  XclipOffer offer("text/uri-list", dir / "list");
  ASSERT_TRUE(offer.ready());
  auto read = read_image();
  ASSERT_EQ(read.status, ui::ClipboardImageReadStatus::files);
  EXPECT_EQ(read.paths, (std::vector<std::string>{(dir / "a.txt").string(), (dir / "b.txt").string()}));
}

TEST_F(XClipboardTest, WrittenTextReadsBackExactly) {
  const std::string text = "\xEF\xBB\xBF" "received \xE2\x82\xAC text\nsecond line";
  write_file(dir / "received.txt", text);
  ASSERT_EQ(write(dir / "received.txt", true), "ok");
  ASSERT_EQ(runServing(xclip_out("UTF8_STRING", dir / "out.txt")).exit_code, 0);
  EXPECT_EQ(read_file(dir / "out.txt"), text);
}

TEST_F(XClipboardTest, WrittenImageOffersPngAndBmpOverWhite) {
  const fs::path png = dir / "red.png";
  // One red pixel at alpha 128.
  convert("-size 1x1 xc:'rgba(255,0,0,0.50196)' -depth 8 " + shell_quote("png32:" + png.string()));
  ASSERT_EQ(write(png, false), "ok");
  const auto targets = runServing("timeout 10 xclip -selection clipboard -o -t TARGETS");
  EXPECT_NE(targets.output.find("image/png"), std::string::npos) << targets.output;
  EXPECT_NE(targets.output.find("image/bmp"), std::string::npos) << targets.output;

  ASSERT_EQ(runServing(xclip_out("image/png", dir / "out.png")).exit_code, 0);
  EXPECT_EQ(read_file(dir / "out.png"), read_file(png));
  ASSERT_EQ(runServing(xclip_out("image/bmp", dir / "out.bmp")).exit_code, 0);
  const std::string bmp = read_file(dir / "out.bmp");
  ASSERT_EQ(bmp.size(), 14u + 40 + 4);
  EXPECT_EQ(bmp.substr(54, 3), std::string("\x7f\x7f\xff", 3));
  const auto pixel =
      tarnuvo::testing::run_command("convert " + shell_quote((dir / "out.bmp").string()) + " -format '%[pixel:p{0,0}]' info:");
  EXPECT_EQ(pixel.output, "srgb(255,127,127)");
}

// clipboard_owner.py holding the clipboard until destroyed; its lines go to
// a file the test reads.
class PythonOwner {
 public:
  PythonOwner(const fs::path& log, std::vector<std::string> arguments) : log_(log) {
    // No line of an earlier owner may pass for this one's.
    fs::remove(log);
    arguments.insert(arguments.begin(), {"/usr/bin/python3", TARNUVO_CLIPBOARD_OWNER_SCRIPT});
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ready_ = spin([&] { return lines().find("owned") != std::string::npos; }, 10000);
  }
  ~PythonOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string lines() const { return read_file(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A window that draws a frame whenever the event loop lets it, and records
// when each frame was drawn.
class FrameWindow : public QRasterWindow {
 public:
  FrameWindow() {
    resize(120, 80);
    since_.start();
  }
  std::vector<qint64> frames;
  // The longest time between two frames from `from` on.
  qint64 longestGap(std::size_t from) const {
    qint64 longest = 0;
    for (std::size_t i = from + 1; i < frames.size(); ++i) longest = std::max(longest, frames[i] - frames[i - 1]);
    return longest;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(0, 0), size()), frames.size() % 2 == 0 ? Qt::darkBlue : Qt::darkGreen);
    frames.push_back(since_.elapsed());
    update();
  }

 private:
  QElapsedTimer since_;
};

class XClipboardOwnersTest : public XClipboardTest {
 protected:
  void SetUp() override {
    if (tarnuvo::testing::run_command("/usr/bin/python3 -c 'import Xlib'").exit_code != 0) {
      GTEST_SKIP() << "python3-xlib is not installed";
    }
    clock = manual;
    XClipboardTest::SetUp();
  }
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
};

TEST_F(XClipboardOwnersTest, AnOwnerThatNeverAnswersHoldsOnlyTheWorkerUntilItsBound) {
  PythonOwner owner(dir / "owner.log", {"silent"});
  ASSERT_TRUE(owner.ready()) << owner.lines();
  FrameWindow window;
  window.show();
  ASSERT_TRUE(spin([&] { return window.frames.size() >= 3; }, 10000));

  std::optional<ui::ClipboardImageReadResult> got;
  gateway->readClipboardImage((dir / "staging").string(), [&](ui::ClipboardImageReadResult r) { got = std::move(r); });
  // The worker waits for the owner's list of formats...
  ASSERT_TRUE(spin([&] { return manual->waiters() == 1; }, 10000));
  // ... while the window goes on drawing.
  const std::size_t before = window.frames.size();
  EXPECT_TRUE(spin([&] { return window.frames.size() >= before + 10; }, 10000));
  EXPECT_FALSE(got.has_value());
  RecordProperty("longest_frame_gap_ms", static_cast<int>(window.longestGap(before)));
  // Two seconds on the reader's clock end the wait: busy, as for a clipboard
  // that cannot be opened.
  manual->advance(std::chrono::seconds(2));
  ASSERT_TRUE(spin([&] { return got.has_value(); }));
  EXPECT_EQ(got->status, ui::ClipboardImageReadStatus::error);
  EXPECT_EQ(got->code, "clipboard_busy");
}

TEST_F(XClipboardOwnersTest, ATransferAnnouncedOverTheLimitIsRefusedBeforeItStarts) {
  struct Case {
    const char* format;
    const char* bytes;
    ui::ClipboardImageReadStatus status;
    const char* code;
  } cases[] = {
      {"image/bmp", "300000000", ui::ClipboardImageReadStatus::tooLarge, "image_too_large"},
      {"image/png", "33554433", ui::ClipboardImageReadStatus::tooLarge, "image_too_large"},
      {"text/uri-list", "16777217", ui::ClipboardImageReadStatus::tooLarge, "too_many_files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    PythonOwner owner(dir / "owner.log", {"incr-claim", c.format, c.bytes});
    ASSERT_TRUE(owner.ready()) << owner.lines();
    FrameWindow window;
    window.show();
    const auto got = read_image();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code, c.code) << owner.lines();
    spin([] { return false; }, 200);
    EXPECT_EQ(owner.lines().find("transfer started"), std::string::npos) << owner.lines();
    EXPECT_GE(window.frames.size(), 1u);
  }
}

TEST_F(XClipboardTest, ALargePngComesInPiecesByteForByte) {
  // Noise does not compress: several MiB, which xclip hands over by INCR.
  const fs::path png = dir / "noise.png";
  convert("-size 1400x1000 xc: +noise Random -depth 8 " + shell_quote("png24:" + png.string()));
  ASSERT_GT(fs::file_size(png), 2u << 20);
  XclipOffer offer("image/png", png);
  ASSERT_TRUE(offer.ready());
  const auto read = read_image();
  ASSERT_EQ(read.status, ui::ClipboardImageReadStatus::ok) << read.code.value_or("");
  EXPECT_EQ(read_file(*read.path), read_file(png));
}

TEST_F(XClipboardTest, EmptyClipboardGivesNoImage) {
  QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
  spin([] { return false; }, 100);
  EXPECT_EQ(read_image().status, ui::ClipboardImageReadStatus::noImage);
}

// xclip takes the clipboard with `text`; this process's event loop sees
// nothing of it. xclip's command returns before its serving child has
// claimed the clipboard, so this waits (reading through another xclip,
// bounded) until the claim is there: a claim landing after ours would take
// the clipboard back.
void another_program_copies(const std::string& text) {
  ASSERT_EQ(tarnuvo::testing::run_command("printf %s " + shell_quote(text) +
                                          " | xclip -selection clipboard -i >/dev/null 2>&1")
                .exit_code,
            0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tarnuvo::testing::run_command("timeout 5 xclip -selection clipboard -o 2>/dev/null").output != text) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip never took the clipboard";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct WriteCase {
  const char* name;
  std::function<bool(QtSystemClipboard&)> write;
  const char* target;  // what xclip asks for to read it back
  std::string written;
};

std::vector<WriteCase> write_cases(const std::string& png) {
  const ClipboardBytes png_bytes(png.begin(), png.end());
  return {
      {"text", [](QtSystemClipboard& c) { return c.write_text(ClipboardBytes{'o', 'u', 'r', 's'}); }, "UTF8_STRING",
       "ours"},
      {"image", [png_bytes](QtSystemClipboard& c) { return c.write_image(png_bytes, ClipboardBytes{'B', 'M'}); },
       "image/png", png},
  };
}

// The other program's claim is later than any event Qt saw here, which is
// the time Qt would claim with: the server would ignore that claim.
TEST_F(XClipboardTest, AWriteTakesTheClipboardFromAProgramThatTookItSinceTheLastEventSeen) {
  const fs::path png = dir / "red.png";
  convert("-size 3x2 xc:red -depth 8 " + shell_quote("png24:" + png.string()));
  for (const WriteCase& c : write_cases(read_file(png))) {
    SCOPED_TRACE(c.name);
    another_program_copies("theirs");
    EXPECT_TRUE(c.write(clipboard));
    ASSERT_EQ(runServing(xclip_out(c.target, dir / "out")).exit_code, 0);
    EXPECT_EQ(read_file(dir / "out"), c.written);
  }
}

// Qt's time carried past the server's clock (a stamp from another clock):
// the server ignores the claim, and the write says so.
TEST_F(XClipboardTest, AWriteTheServerIgnoresIsReportedAsFailed) {
  const fs::path png = dir / "red.png";
  convert("-size 3x2 xc:red -depth 8 " + shell_quote("png24:" + png.string()));
  const std::optional<std::uint32_t> now = x_server_time();
  ASSERT_TRUE(now.has_value());
  using SetScreenTime = void (*)(QScreen*, std::uint32_t);
  auto set = reinterpret_cast<SetScreenTime>(reinterpret_cast<void (*)()>(
      QGuiApplication::platformNativeInterface()->nativeResourceFunctionForScreen("setapptime")));
  ASSERT_NE(set, nullptr);
  set(QGuiApplication::primaryScreen(), *now + 600'000u);
  for (const WriteCase& c : write_cases(read_file(png))) {
    SCOPED_TRACE(c.name);
    another_program_copies("theirs");
    EXPECT_FALSE(c.write(clipboard));
    ASSERT_EQ(runServing(xclip_out("UTF8_STRING", dir / "out")).exit_code, 0);
    EXPECT_EQ(read_file(dir / "out"), "theirs");
  }
}

}  // namespace
}  // namespace tarnuvo::host

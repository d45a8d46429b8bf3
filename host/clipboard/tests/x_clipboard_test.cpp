// The bridge over the real X clipboard of an Xvfb, driven by the UI's
// gateway, loader and write coordinator, with xclip as the other program
// and ImageMagick making and comparing the pictures.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>

#include "tarnuvo/host/clipboard/clipboard_bridge.hpp"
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
    // As the program has it: the bridge registered in its clipboard table.
    channels.emplace(messenger);
    bridge.emplace(*channels, clipboard);
    gateway.emplace(messenger);
  }
  void TearDown() override {
    gateway.reset();
    bridge.reset();
    channels.reset();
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

TEST_F(XClipboardTest, EmptyClipboardGivesNoImage) {
  QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
  spin([] { return false; }, 100);
  EXPECT_EQ(read_image().status, ui::ClipboardImageReadStatus::noImage);
}

}  // namespace
}  // namespace tarnuvo::host

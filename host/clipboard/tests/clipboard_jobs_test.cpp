// The jobs' work without threads: what a clipboard snapshot answers, and the
// files that may go onto the clipboard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include "tarnuvo/host/clipboard/clipboard_jobs.hpp"
#include "tarnuvo/host/images/status_map.hpp"
#include "tarnuvo/testing/support.hpp"
#include "test_images.hpp"

namespace tarnuvo::host {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::encoded;
using testing::sample_picture;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

// Builds the expected answer, with a code only where one is given.
ui::Value status(std::string_view word, std::string_view code = {}) {
  return code.empty() ? make_status_result(word) : make_status_code_result(word, code);
}

// Gives null if the value is no map, the key is missing or its value is not text, so a test can
// assert on it before reading.
const std::string* text_at(const ui::Value& map, std::string_view key) {
  const ui::Value* v = map.as_map() != nullptr ? map.as_map()->find(key) : nullptr;
  return v != nullptr ? v->as_text() : nullptr;
}

class ReadForSendTest : public ::testing::Test {
 protected:
  // The staging folder is named but not created by the test, so reading has to cope with its
  // absence.
  ui::Value read(ClipboardSnapshot snapshot) { return read_clipboard_for_send(snapshot, dir / "staging", {}); }
  TempDir dir;
};

TEST_F(ReadForSendTest, AnswersByTheOrderFilesPngBmp) {
  const auto png = encoded(sample_picture(), "png");
  const auto bmp = encoded(sample_picture(), "bmp");
  // The signature starts with 0x89; clearing that one byte leaves the rest of the PNG intact.
  auto headless_png = png;
  headless_png[0] = 0;
  std::string thousand, thousand_and_one;
  // Exactly 1000 different entries, the most that is accepted; one more makes the list too long.
  for (int i = 0; i < 1000; ++i) thousand += "file:///f/" + std::to_string(i) + "\r\n";
  thousand_and_one = thousand + "file:///f/last\r\n";
  // Turns the leading "BM" into "BA", with all else still a good bitmap.
  auto ba = bmp;
  ba[1] = 'A';
  // All zeros, so it has no PNG signature either. The expected answer is too large and not
  // invalid, which shows that the size is judged first, and the BMP beside it is not used instead.
  const std::vector<std::uint8_t> over_32_mib(kMaxPngBytes + 1, 0);

  struct Case {
    const char* name;
    // Filled in the order URI list, PNG, BMP.
    ClipboardSnapshot snapshot;
    ui::Value answer;  // null: a staged image
  } cases[] = {
      {"empty clipboard", {}, status("no_image")},
      {"files win over an image",
       {bytes_of("file:///a\nfile:///b\nfile:///a\n"), png, bmp},
       ui::ValueMap{{"status", "files"}, {"paths", ui::ValueList{"/a", "/b"}}}},
      {"a list of only unusable entries falls through", {bytes_of("http://x/y\nfile://h/z\n"), std::nullopt, std::nullopt},
       status("no_image")},
      {"1001 entries", {bytes_of(thousand_and_one), png, std::nullopt}, status("too_large", "too_many_files")},
      {"PNG without signature and no BMP", {std::nullopt, headless_png, std::nullopt}, status("error", "invalid_image")},
      {"PNG without signature plus a BMP", {std::nullopt, headless_png, bmp}, ui::Value()},
      {"a PNG", {std::nullopt, png, std::nullopt}, ui::Value()},
      {"PNG over 32 MiB", {std::nullopt, over_32_mib, bmp}, status("too_large", "image_too_large")},
      {"BMP headed BA", {std::nullopt, std::nullopt, ba}, status("error", "invalid_image")},
      {"BMP cut short", {std::nullopt, std::nullopt, std::vector(bmp.begin(), bmp.begin() + 40)},
       status("error", "invalid_image")},
      {"BMP of 20000 x 100", {std::nullopt, std::nullopt, testing::bmp_header_only(20000, 100)},
       status("too_large", "image_dimensions_exceeded")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ui::Value answer = read(c.snapshot);
    // A staged image has a path that changes from run to run, so it is checked by content below
    // instead of by comparing answers.
    if (!c.answer.is_null()) {
      EXPECT_EQ(answer, c.answer);
      continue;
    }
    ASSERT_NE(text_at(answer, "status"), nullptr);
    EXPECT_EQ(*text_at(answer, "status"), "ok");
    // Loaded as PNG in each case, so the picture that came as a BMP must have been converted.
    QImage staged(QString::fromStdString(*text_at(answer, "path")), "png");
    ASSERT_EQ(staged.size(), QSize(3, 2));
    // Counts through the 3 x 2 pixels row by row: 4 is column 1 of row 1.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(staged.pixel(i % 3, i / 3), sample_picture().pixel(i % 3, i / 3));
  }
  // The limit itself is still allowed, and no entry is lost at it.
  auto files = read({bytes_of(thousand), std::nullopt, std::nullopt});
  EXPECT_EQ(files.as_map()->find("paths")->as_list()->size(), 1000u);
}

TEST_F(ReadForSendTest, PngIsStagedByteForByteEvenBeyondTheSideLimit) {
  // 20000 x 100 passes through undecoded; as a BMP it is refused above.
  QImage wide(20000, 100, QImage::Format_RGB32);
  wide.fill(qRgb(1, 2, 3));
  const auto png = encoded(wide, "png");
  const ui::Value answer = read({std::nullopt, png, std::nullopt});
  ASSERT_NE(text_at(answer, "path"), nullptr);
  const std::string staged = tarnuvo::testing::read_file(*text_at(answer, "path"));
  EXPECT_EQ(staged, std::string(png.begin(), png.end()));
  // The answer's size is that of the staged file, which here is the PNG itself.
  EXPECT_EQ(answer.as_map()->find("size")->integer(), static_cast<std::int64_t>(png.size()));
}

class FileWriteTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FileWriteTest, TextFilesWithinTheLimits) {
  // Exactly the limit, which must pass; the file with one more "a" must not.
  const std::string exact(kMaxClipboardTextBytes, 'a');
  write_file(dir / "exact.txt", exact);
  write_file(dir / "over.txt", exact + "a");
  write_file(dir / "bom.txt", "\xEF\xBB\xBFhello");
  write_file(dir / "empty.txt", "");
  // 0xE9 opens a three-byte sequence in UTF-8, and here the text ends right after it.
  write_file(dir / "latin1.txt", "caf\xE9");
  fs::create_directory(dir / "folder");
  // Points to a file that is accepted under its own name, so the refusal is due to the link.
  fs::create_symlink(dir / "bom.txt", dir / "link.txt");
  // A plain open for reading would block until someone writes. Nobody does here, so such an open
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(prepare_text_write(dir / "exact.txt", file_system())->size(), exact.size());
  // The byte order mark counts as part of the text and is kept.
  EXPECT_EQ(*prepare_text_write(dir / "bom.txt", file_system()), bytes_of("\xEF\xBB\xBFhello"));
  struct Case {
    const char* name;
    fs::path path;
    ClipboardErrorKind kind;
  } cases[] = {
      {"one byte over 1 MiB", dir / "over.txt", ClipboardErrorKind::too_large},
      {"empty", dir / "empty.txt", ClipboardErrorKind::failed},
      {"invalid UTF-8", dir / "latin1.txt", ClipboardErrorKind::failed},
      {"a folder", dir / "folder", ClipboardErrorKind::failed},
      {"a FIFO, without waiting for a writer", dir / "fifo", ClipboardErrorKind::failed},
      {"a link", dir / "link.txt", ClipboardErrorKind::failed},
      {"missing", dir / "missing.txt", ClipboardErrorKind::failed},
      {"relative", "bom.txt", ClipboardErrorKind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = prepare_text_write(c.path, file_system());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, c.kind);
    // The answer sent to the UI is built from the kind, so the two are checked together.
    EXPECT_EQ(text.error().answer(), "error:" + std::string(clipboard_error_code(c.kind)));
  }
}

TEST_F(FileWriteTest, ImageFilesKeepTheirPngAndGainABmp) {
  QImage pixel(1, 1, QImage::Format_ARGB32);
  // Half-transparent red. A BMP with three bytes per pixel has no alpha, so it is blended onto
  // white: red stays 255, and green and blue become 255 - 128 = 127.
  pixel.setPixel(0, 0, qRgba(255, 0, 0, 128));
  const auto png = encoded(pixel, "png");
  write_file(dir / "red.png", std::string(png.begin(), png.end()));
  auto image = prepare_image_write(dir / "red.png", file_system());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->png, png);
  // One pixel of 3 bytes, padded to 4, after headers of 14 and 40 bytes.
  ASSERT_EQ(image->bmp.size(), 14u + 40 + 4);
  // The pixels start at 14 + 40 = 54 and are stored as blue, green, red.
  EXPECT_EQ(std::vector<std::uint8_t>(image->bmp.begin() + 54, image->bmp.begin() + 57),
            (std::vector<std::uint8_t>{127, 127, 255}));

  // Another format gets a PNG made for it.
  const auto bmp = encoded(sample_picture(), "bmp");
  write_file(dir / "picture.bmp", std::string(bmp.begin(), bmp.end()));
  auto converted = prepare_image_write(dir / "picture.bmp", file_system());
  ASSERT_TRUE(converted.has_value());
  ASSERT_TRUE(has_png_signature(converted->png));
  QImage back;
  ASSERT_TRUE(back.loadFromData(converted->png.data(), static_cast<int>(converted->png.size()), "png"));
  // QImage compares the format too, so the decoded picture is brought to RGB32 first.
  EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), sample_picture());

  // Reading passes such a PNG on undecoded, but writing has to decode it to make the BMP, so here
  // the side limit applies.
  QImage wide(20000, 100, QImage::Format_RGB32);
  wide.fill(Qt::white);
  const auto wide_png = encoded(wide, "png");
  write_file(dir / "wide.png", std::string(wide_png.begin(), wide_png.end()));
  // The signature is right and the rest is not, so the file is refused only when it is decoded.
  write_file(dir / "junk.png", "\x89PNG\r\n\x1a\nnot really");
  struct Case {
    const char* name;
    fs::path path;
    ClipboardErrorKind kind;
  } cases[] = {
      {"20000 x 100", dir / "wide.png", ClipboardErrorKind::too_large},
      {"undecodable", dir / "junk.png", ClipboardErrorKind::invalid_image},
      {"missing", dir / "none.png", ClipboardErrorKind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = prepare_image_write(c.path, file_system());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, c.kind);
  }
}

}  // namespace
}  // namespace tarnuvo::host

// text/uri-list from other programs: local file URLs only, decoded and
// checked, duplicates dropped, entries counted for the 1000-file limit.
#include <gtest/gtest.h>

#include "tarnuvo/host/clipboard/uri_list.hpp"

namespace tarnuvo::host {
namespace {

UriListPaths parse(std::string_view text) {
  return parse_uri_list(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(UriList, KeepsLocalFilesInOrderOnce) {
  const auto out = parse(
      "# copied files\r\n"
      "file:///home/u/b.txt\r\n"
      "file://localhost/home/u/a%20b.png\r\n"
      "FILE:/home/u/c\r\n"
      "file:///home/u/b.txt\r\n"
      "\r\n"
      "file:///home/u/%E2%82%AC");
  EXPECT_EQ(out.paths, (std::vector<std::string>{"/home/u/b.txt", "/home/u/a b.png", "/home/u/c", "/home/u/\u20AC"}));
  EXPECT_EQ(out.entries, 5u);
}

TEST(UriList, SkipsWhatIsNotAUsableLocalPath) {
  const char* skipped[] = {
      "file://otherhost/x", "http://example.org/x", "file:relative", "file://", "file:///a%00b",
      "file:///a%ff",       "file:///a%2",          "file:///a%zz",  "file:///q?x=1", "file:///f#frag",
      "mailto:a@b",         "/plain/path",
  };
  for (const char* uri : skipped) {
    const auto out = parse(uri);
    EXPECT_TRUE(out.paths.empty()) << uri;
    EXPECT_EQ(out.entries, 1u) << uri;
  }
}

TEST(UriList, CountsEntriesUpToOneOverTheLimit) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "file:///f/" + std::to_string(i) + "\n";
  auto out = parse(thousand);
  EXPECT_EQ(out.entries, 1000u);
  EXPECT_EQ(out.paths.size(), 1000u);
  // Unusable entries count too; counting stops after the first one over.
  out = parse(thousand + "http://x/y\n" + thousand);
  EXPECT_EQ(out.entries, 1001u);
}

}  // namespace
}  // namespace tarnuvo::host

// The install id: what a stored "did" file may hold, what replaces it, and
// the draw of new ids.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>

#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/updates/install_id.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) { return read_small_file(path).value_or("<unreadable>"); }

TEST(InstallIdTest, StoredIdIsKeptOrReplacedAndRewritten) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<QString> kept;
  };
  const Case cases[] = {
      {"with a line end", "A1b2C3d4E5f6\n", QStringLiteral("A1b2C3d4E5f6")},
      {"with spaces around", "  A1b2C3d4E5f6\r\n", QStringLiteral("A1b2C3d4E5f6")},
      {"just under the read limit", "A1b2C3d4E5f6" + std::string(52, ' '), QStringLiteral("A1b2C3d4E5f6")},
      {"11 characters", "A1b2C3d4E5f", std::nullopt},
      {"13 characters", "A1b2C3d4E5f6g", std::nullopt},
      {"another character", "A1b2C3d4E5-6", std::nullopt},
      {"not ASCII", "A1b2C3d4E5f\xc3\xa9", std::nullopt},
      {"a valid id in a 65-byte file", "A1b2C3d4E5f6" + std::string(53, ' '), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    InstallId did(dir.path().toStdString());
    writeFile(did.filePath(), c.stored);
    const QString id = did.ensure();
    ASSERT_TRUE(validDid(id));
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(readFile(did.filePath()), c.stored);  // left as it was
    } else {
      EXPECT_EQ(readFile(did.filePath()), id.toStdString());  // replaced, bare 12 characters
    }
    EXPECT_EQ(did.ensure(), id);
    // A new run reads what was stored.
    InstallId again(dir.path().toStdString());
    EXPECT_EQ(again.ensure(), id);
  }
}

TEST(InstallIdTest, UnstorableIdStillServesTheRun) {
  // No file: a new id, stored with its folder.
  QTemporaryDir dir;
  InstallId fresh(dir.path().toStdString());
  const QString id = fresh.ensure();
  EXPECT_EQ(readFile(fresh.filePath()), id.toStdString());

  // "updates" is a file, so nothing can be written: the id serves anyway.
  QTemporaryDir blocked;
  writeFile(fs::path(blocked.path().toStdString()) / "updates", "not a folder");
  InstallId unstored(blocked.path().toStdString());
  const QString first = unstored.ensure();
  EXPECT_TRUE(validDid(first));
  EXPECT_EQ(unstored.ensure(), first);

  // No support folder at all.
  InstallId nowhere{fs::path()};
  const QString loose = nowhere.ensure();
  EXPECT_TRUE(validDid(loose));
  EXPECT_EQ(nowhere.ensure(), loose);

  // A link where the file should be is not followed; it is replaced.
  QTemporaryDir linked;
  writeFile(fs::path(linked.path().toStdString()) / "elsewhere", "A1b2C3d4E5f6");
  InstallId viaLink(linked.path().toStdString());
  fs::create_directories(viaLink.filePath().parent_path());
  fs::create_symlink(fs::path(linked.path().toStdString()) / "elsewhere", viaLink.filePath());
  EXPECT_NE(viaLink.ensure(), QStringLiteral("A1b2C3d4E5f6"));
  EXPECT_EQ(readFile(fs::path(linked.path().toStdString()) / "elsewhere"), "A1b2C3d4E5f6");
}

TEST(InstallIdTest, NewIdsDrawEveryCharacterEvenly) {
  std::map<QChar, int> counts;
  constexpr int kIds = 20000;
  for (int i = 0; i < kIds; ++i) {
    const QString id = generateShortId();
    ASSERT_TRUE(validDid(id)) << id.toStdString();
    for (QChar c : id) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 62u);
  // 240,000 draws, about 3,871 per character (σ ≈ 62); a plain byte % 62
  // would give the first eight characters about a quarter more.
  const double expected = kIds * 12 / 62.0;
  for (const auto& [c, n] : counts) {
    EXPECT_NEAR(n, expected, expected * 0.1) << QString(c).toStdString();
  }
}

}  // namespace
}  // namespace tarnuvo::ui

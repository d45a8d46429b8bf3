// The catalogue generator: checks the catalogue files and writes the key
// enumeration, the typed accessors, the message tables and the QML
// singleton. With --rules it also checks every translated locale against
// its rule table (rules.hpp). Any refusal names file or locale and key and
// fails the build.
//
//   tarnuvo-l10n-gen --catalogue DIR --out DIR [--rules DIR] [--master en]
//                    [--locales ar,de,...] [--define NAME=VALUE]...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tarnuvo/l10n_gen/catalogue.hpp"
#include "tarnuvo/l10n_gen/emit.hpp"
#include "tarnuvo/l10n_gen/rules.hpp"

namespace fs = std::filesystem;
using namespace tarnuvo::l10n::gen;

namespace {

// Writes only when the content changed, so unchanged outputs keep their
// time stamps and nothing that includes them is rebuilt.
bool write_if_changed(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream old;
  if (in && (old << in.rdbuf()) && old.str() == content) return true;
  in.close();
  fs::create_directories(path.parent_path());
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << content) || !out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return !ec;
}

int usage() {
  std::cerr << "usage: tarnuvo-l10n-gen --catalogue DIR --out DIR [--rules DIR] [--master en] [--locales a,b,...] "
               "[--define NAME=VALUE]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path catalogue_dir;
  fs::path out_dir;
  fs::path rules_dir;
  CatalogueOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--catalogue") {
      catalogue_dir = value;
    } else if (arg == "--rules") {
      rules_dir = value;
    } else if (arg == "--out") {
      out_dir = value;
    } else if (arg == "--master") {
      options.master = value;
    } else if (arg == "--locales") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) options.locales.push_back(name);
      }
    } else if (arg == "--define") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return usage();
      options.settings.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return usage();
    }
  }
  if (catalogue_dir.empty() || out_dir.empty()) return usage();

  auto catalogue = load_catalogue(catalogue_files(catalogue_dir), options);
  if (!catalogue) {
    for (const auto& error : catalogue.error()) std::cerr << "catalogue refused: " << error.describe() << "\n";
    return 1;
  }
  if (!rules_dir.empty()) {
    auto problems = check_rule_tables(*catalogue, rules_dir);
    for (const auto& problem : problems) std::cerr << "translation refused: " << problem.describe() << "\n";
    if (!problems.empty()) return 1;
  }
  bool ok = write_if_changed(out_dir / "include/tarnuvo/l10n/generated/message_keys.hpp", emit_keys_header(*catalogue)) &&
            write_if_changed(out_dir / "include/tarnuvo/l10n/generated/accessors.inc", emit_accessors(*catalogue)) &&
            write_if_changed(out_dir / "catalogue_tables.cpp", emit_tables(*catalogue)) &&
            write_if_changed(out_dir / "qml/Texts.qml", emit_qml(*catalogue));
  if (!ok) {
    std::cerr << "catalogue generator: cannot write to " << out_dir << "\n";
    return 1;
  }
  return 0;
}

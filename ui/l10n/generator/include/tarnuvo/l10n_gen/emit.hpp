#pragma once
// Source files written from a checked catalogue.
#include <string>

#include "tarnuvo/l10n_gen/catalogue.hpp"

namespace tarnuvo::l10n::gen {

// The C++ name of a key or parameter: a C++ keyword, or a name the
// catalogue class itself uses, gains a trailing "_" ("delete" -> "delete_").
std::string cpp_identifier(const std::string& name);

// The QML name of a key or parameter: a JavaScript reserved word gains a
// trailing "_" ("delete" -> "Texts.delete_").
std::string qml_identifier(const std::string& name);

// message_keys.hpp: the key enumeration and the catalogue locales.
std::string emit_keys_header(const Catalogue& catalogue);
// accessors.inc: one typed member function per key, included inside
// AppLocalizations.
std::string emit_accessors(const Catalogue& catalogue);
// catalogue_tables.cpp: the parsed messages of every locale.
std::string emit_tables(const Catalogue& catalogue);
// Texts.qml: the QML singleton with a property per plain key and a
// function per parameterised key.
std::string emit_qml(const Catalogue& catalogue);

}  // namespace tarnuvo::l10n::gen

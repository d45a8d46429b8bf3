// Texts in QML: a plain key and a parameterised key, and a language switch
// that changes both in place.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <memory>

#include "tarnuvo/l10n/localization_scope.hpp"

namespace tarnuvo::l10n {
namespace {

// The scope is created on the first call, registered for QML at that moment, and shared by the
// tests that call this function. It is never deleted here, so the registered pointer stays valid
// after any single engine is gone. Because its catalogue outlives each test, a test sets the
// language it needs first and puts English back at the end.
LocalizationScope& scope() {
  static LocalizationScope* instance = [] {
    auto* created = new LocalizationScope(catalogueFor(CatalogueLocale::en));
    registerLocalizationModule(created);
    return created;
  }();
  return *instance;
}

// A misspelt or absent objectName yields a readable marker, so the comparison fails with the name
// in its message instead of dereferencing a null item.
QString textOf(QObject* root, const char* name) {
  auto* item = root->findChild<QObject*>(QString::fromLatin1(name));
  return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

TEST(QmlTextsTest, LanguageSwitchRedrawsPlainAndParameterisedTexts) {
  scope().setCatalogue(catalogueFor(CatalogueLocale::en));
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import Tarnuvo.L10n
    Item {
      property string peer: "Desk"
      property int count: 3
      Text { objectName: "plain"; text: Texts.send }
      Text { objectName: "withPeer"; text: Texts.offerFrom(peer) }
      Text { objectName: "withCount"; text: Texts.transferFiles(count) }
      Text { objectName: "keyword"; text: Texts.delete_ }
    }
  )", QUrl(QStringLiteral("qrc:/l10n-test.qml")));
  // create() returns null when the QML does not load, and the assertion stops the test before
  // textOf uses the root. Declared after the engine and the component, the root is also destroyed
  // before them.
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();

  EXPECT_EQ(textOf(root.get(), "plain"), QStringLiteral("Send"));
  EXPECT_EQ(textOf(root.get(), "withPeer"), QStringLiteral("From Desk"));
  EXPECT_EQ(textOf(root.get(), "withCount"), QStringLiteral("3 files"));
  EXPECT_EQ(textOf(root.get(), "keyword"), QStringLiteral("Delete"));

  // The items are not created again: the same root is read after the switch, so the new texts
  // prove that the existing bindings were evaluated anew.
  scope().setCatalogue(*lookupAppLocalizations("en_XA"));
  EXPECT_EQ(textOf(root.get(), "plain"), QStringLiteral("[Šëñð——]"));
  EXPECT_EQ(textOf(root.get(), "withPeer"), QStringLiteral("[Ƒŕöṁ Desk——]"));
  EXPECT_EQ(textOf(root.get(), "withCount"), QStringLiteral("[3 ƒïlëš——]"));

  // Arguments still drive the text after the switch.
  root->setProperty("count", 1);
  EXPECT_EQ(textOf(root.get(), "withCount"), QStringLiteral("[1 ƒïlë——]"));

  scope().setCatalogue(catalogueFor(CatalogueLocale::en));
  EXPECT_EQ(textOf(root.get(), "plain"), QStringLiteral("Send"));
  EXPECT_EQ(textOf(root.get(), "withPeer"), QStringLiteral("From Desk"));
}

TEST(QmlTextsTest, SameLocaleDoesNotReload) {
  scope().setCatalogue(catalogueFor(CatalogueLocale::en));
  int changes = 0;
  // The lambda holds a reference to the local counter while the scope lives on after the test, so
  // the connection has to be cut before the counter goes away.
  auto connection = QObject::connect(&scope(), &LocalizationScope::currentChanged, [&] { ++changes; });
  // en_GB resolves to the English catalogue already in use, so no signal is sent; pt_BR is a real
  // change and sends exactly one.
  scope().setCatalogue(*lookupAppLocalizations("en_GB"));
  EXPECT_EQ(changes, 0);
  scope().setCatalogue(*lookupAppLocalizations("pt_BR"));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(scope().catalogue().localeName(), "pt_BR");
  QObject::disconnect(connection);
  scope().setCatalogue(catalogueFor(CatalogueLocale::en));
}

// Here texts are looked up by name at run time, so an unknown name cannot be caught by the
// compiler; it gives an empty string. The é in the argument checks that non-ASCII text survives
// the conversion in both directions.
TEST(QmlTextsTest, ScopeTextsByNameAndArguments) {
  CatalogueTexts texts(catalogueFor(CatalogueLocale::en));
  EXPECT_EQ(texts.text(QStringLiteral("appName")), QStringLiteral("Tarnuvo"));
  EXPECT_EQ(texts.text(QStringLiteral("noSuchKey")), QString());
  EXPECT_EQ(texts.format(QStringLiteral("incomingNotificationFilesBody"), {QStringLiteral("Désk"), 2}),
            QStringLiteral("Désk wants to send 2 files. Open to respond."));
  EXPECT_EQ(texts.format(QStringLiteral("noSuchKey"), {}), QString());
}

}  // namespace
}  // namespace tarnuvo::l10n

/*
 * Builds the tray menu once, at construction, and attaches it to an icon that is created only when
 * add succeeds. Menu choices and icon clicks both end in the caller's commands, where an empty one
 * does nothing. The menu exists without the icon, and its labels are set again each time it is
 * about to open, so a shortcut changed in between appears at the next opening.
 */
#include "tarnuvo/host/desktop/host_tray.hpp"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace tarnuvo::host {
namespace {

// The program's icon (the installed tarnuvo.svg), drawn at 64 px.
QIcon programIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x2f, 0x6f, 0xde));
  painter.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
  QPainterPath arrow;
  arrow.moveTo(18, 34);
  arrow.lineTo(32, 20);
  arrow.lineTo(46, 34);
  arrow.moveTo(32, 20);
  arrow.lineTo(32, 46);
  painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(arrow);
  // The painter must let go of the pixmap before the icon takes its copy.
  painter.end();
  return QIcon(pixmap);
}

// Calling an empty std::function would throw, so a command left unset is skipped.
void run(const std::function<void()>& command) {
  if (command) command();
}

}  // namespace

HostTray::HostTray(HostStrings strings, TrayCommands commands, QObject* parent)
    : QObject(parent), strings_(strings), commands_(std::move(commands)), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("trayMenu"));
  // The menu reads in its texts' direction.
  menu_->setLayoutDirection(strings_.language() == HostLanguage::ar_SA ? Qt::RightToLeft : Qt::LeftToRight);
  buildMenu();
  refreshTexts();
  // Texts and the shortcut are read anew at every opening.
  connect(menu_.get(), &QMenu::aboutToShow, this, &HostTray::refreshTexts);
}

HostTray::~HostTray() {
  // The icon uses the menu without owning it. Being declared after menu_, icon_ is also destroyed
  // first, so it does not outlive the menu.
  if (icon_) icon_->hide();
}

void HostTray::buildMenu() {
  auto entry = [this](const char* name, const std::function<void()>& command) {
    QAction* action = menu_->addAction(QString());
    action->setObjectName(QString::fromLatin1(name));
    // The lambda holds its own copy of the command, so it does not depend on the reference passed
    // in.
    connect(action, &QAction::triggered, this, [command] { run(command); });
    return action;
  };
  show_ = entry("trayShow", commands_.show);
  screenshot_ = entry("trayTakeScreenshot", commands_.takeScreenshot);
  receiveFolder_ = entry("trayOpenReceiveFolder", commands_.openReceiveFolder);
  menu_->addSeparator();
  quit_ = entry("trayQuit", commands_.quit);
}

void HostTray::refreshTexts() {
  // The entries stay the same objects: a StatusNotifierItem host keeps
  // addressing them by the ids it read while the menu opens.
  show_->setText(strings_.text(kStringShow));
  QString screenshot = strings_.text(kStringTakeScreenshot);
  // QMenu shows the text after a tab in the shortcut column; it is display only and binds no key.
  if (!shortcut_.isEmpty()) screenshot += QLatin1Char('\t') + shortcut_;
  screenshot_->setText(screenshot);
  receiveFolder_->setText(strings_.text(kStringOpenReceiveFolder));
  quit_->setText(strings_.text(kStringQuit));
}

bool HostTray::add() {
  if (icon_) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_ = std::make_unique<QSystemTrayIcon>(programIcon());
  icon_->setObjectName(QStringLiteral("trayIcon"));
  icon_->setToolTip(strings_.text(kStringAppName).left(127));
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Other reasons are ignored, among them the context click, which belongs to the menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) run(commands_.show);
  });
  icon_->show();
  return true;
}

}  // namespace tarnuvo::host

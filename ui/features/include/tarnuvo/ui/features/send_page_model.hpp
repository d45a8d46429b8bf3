#pragma once
// The send page's model: the help line, the choices' state, the selection
// card (its groups, summary, sizes and expanded flag), the devices section
// and the send records, from the shell's snapshot and send selection
// through `PageSeams`. Every control that starts an engine command is
// disabled while the controller runs one.
#include <QString>
#include <QVariantMap>

#include <set>
#include <string>
#include <vector>

#include "tarnuvo/ui/features/receive_models.hpp"
#include "tarnuvo/ui/sending/send_selection.hpp"

namespace tarnuvo::ui {

// What one selection group's row shows.
struct SelectionRowView {
  QString key;    // the path of the group's first item
  QString label;  // drawn without bidi controls
  QString glyph;  // "folder", "content_paste", "image" or none
  QString size;   // none when the group's size is not known
};

struct SelectionCardView {
  QString summary;
  QString total;  // none unless every size is known and the sum is above 0
  std::vector<SelectionRowView> rows;  // every group
};
SelectionCardView selectionCardView(const std::vector<SendSelectionGroup>& groups, const l10n::AppLocalizations& texts);

class SendPageModel : public PageModelBase {
  Q_OBJECT
  Q_PROPERTY(QObject* devices READ devices CONSTANT)
  Q_PROPERTY(QObject* records READ records CONSTANT)
 public:
  static constexpr int kCollapsedRows = 3;

  using PageModelBase::PageModelBase;
  QObject* devices() { return &devices_; }
  QObject* records() { return &records_; }

  Q_INVOKABLE void chooseFiles();
  Q_INVOKABLE void chooseFolder();
  Q_INVOKABLE void chooseText();
  Q_INVOKABLE void chooseClipboard();
  Q_INVOKABLE void clearSelection();
  // Removes every item of the group whose first item has this path.
  Q_INVOKABLE void removeGroup(const QString& key);
  Q_INVOKABLE void toggleExpanded();
  // The engine's dashboard refresh; false while a command runs.
  Q_INVOKABLE bool refresh();
  // ConfirmClearRecords' call: clears the finished send records.
  Q_INVOKABLE bool clearRecords(const QVariant& direction = {});
  Q_INVOKABLE void sendTo(const QString& deviceId);

 protected:
  QVariantMap build(const l10n::AppLocalizations& texts) override;

 private:
  const SendSources* sources() const;
  bool expanded_ = false;
  std::set<std::string> lastPaths_;
  IdListModel devices_;
  IdListModel records_;
};

void registerSendTypes(const char* uri);

}  // namespace tarnuvo::ui

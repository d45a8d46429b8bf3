#pragma once
// The state behind the feedback dialog: whether an upload runs and whether
// the last one failed, the 2,000-character limit counted in user-perceived
// characters, and the send itself through the process's upload function.
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <QStringList>
#include <functional>

namespace tarnuvo::ui {

inline constexpr int kFeedbackCharacterLimit = 2000;

// Sends (feedback text, language tag, lines) and answers whether the service
// accepted it.
using FeedbackUpload =
    std::function<void(const QString& feedback, const QString& localeTag, const QStringList& logs,
                       std::function<void(bool accepted)> done)>;

class FeedbackDialogModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(QStringList logs MEMBER logs_ NOTIFY logsChanged)
  Q_PROPERTY(int limit READ limit CONSTANT)

 public:
  explicit FeedbackDialogModel(QObject* parent = nullptr);

  // The upload every model uses (set once at start-up; tests set their own).
  static void setUpload(FeedbackUpload upload);

  bool sending() const { return sending_; }
  bool failed() const { return failed_; }
  int limit() const { return kFeedbackCharacterLimit; }

  // User-perceived characters of a text.
  Q_INVOKABLE int characterCount(const QString& text) const;
  // "count/limit", the counter under the field: figures only, no words.
  Q_INVOKABLE QString counterText(const QString& text) const;
  // The text without its outer white space.
  Q_INVOKABLE QString trimmed(const QString& text) const { return text.trimmed(); }
  // Sends the trimmed text with the interface's locale name ("en_XA" is sent
  // as the tag "en-XA"); nothing when it cannot send.
  Q_INVOKABLE void send(const QString& text, const QString& localeName);
  // An opening: no failure line of an earlier one, and its late answer is
  // dropped.
  Q_INVOKABLE void reset();

 signals:
  void changed();
  void logsChanged();
  // The service took the feedback.
  void sent();

 private:
  bool sending_ = false;
  bool failed_ = false;
  std::uint64_t opening_ = 0;
  QStringList logs_;
};

// Registers the module Tarnuvo.Features 1.0 (the dialogs' models and
// components, QrCode, SnackBar, MessageTexts and the shared symbols) with
// the feedback upload to use. Call once per process.
void registerFeaturesModule(FeedbackUpload upload);

}  // namespace tarnuvo::ui

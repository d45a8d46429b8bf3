#pragma once
// The main program's version information ("applicationVersion" on the
// desktop channel), asked once per process on first use; every user waits
// for that one call. A failed call leaves it empty for the whole run.
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::ui {

// The reply's entries, every value as text.
using VersionReply = std::vector<std::pair<QString, QString>>;

// "3.0.1 (7)", "3.0.1" without a build, none without a version.
std::optional<QString> versionLabel(const VersionReply& reply);
QString replyEntry(const VersionReply& reply, const char* key);

class AppVersion {
 public:
  explicit AppVersion(const MethodChannel& desktop);
  // The process's, on the desktop channel of the process's messenger.
  static AppVersion& instance();

  using ReplyDone = std::function<void(const std::optional<VersionReply>& reply)>;
  // The reply, or none when the call failed.
  void reply(ReplyDone done);
  void label(std::function<void(std::optional<QString>)> done);
  // The reply's "os" entry when not empty.
  void os(std::function<void(std::optional<QString>)> done);

 private:
  enum class State { idle, asking, answered };
  const MethodChannel* desktop_;
  State state_ = State::idle;
  std::optional<VersionReply> reply_;
  std::vector<ReplyDone> waiting_;
};

}  // namespace tarnuvo::ui

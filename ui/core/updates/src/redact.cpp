/*
 * Masks IP addresses in log lines and cuts a log down to the current run. redactAddresses()
 * replaces IPv4 addresses first and then IPv6 ones in the result, both through replaceAll();
 * extractCurrentLaunchLogs() works on its own and does no masking.
 */
#include <QRegularExpression>

#include "tarnuvo/ui/updates/activity_stores.hpp"

namespace tarnuvo::ui {
namespace {

// The look-arounds refuse part of a longer dotted run, so 1.2.3.4.5 does not match.
const QRegularExpression& ipv4Pattern() {
  static const QRegularExpression pattern(
      QStringLiteral(R"((?<![\d.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![\d.]))"));
  return pattern;
}

// Needs eight groups or a "::", so a time such as 12:30:45 is left alone.
const QRegularExpression& ipv6Pattern() {
  static const QRegularExpression pattern(QStringLiteral(
      R"((?<![0-9A-Fa-f:])([0-9A-Fa-f]{1,4})(?:(?::[0-9A-Fa-f]{1,4}){7}|(?::[0-9A-Fa-f]{1,4}){0,6}::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,5})?)(?![0-9A-Fa-f:]))"));
  return pattern;
}

// Private, loopback, link-local and shared (100.64 to 100.127) ranges; 172.20 is inside, 172.32 is
// not.
bool isPrivateOrLocal(int a, int b) {
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
}

template <class Replace>
QString replaceAll(const QString& text, const QRegularExpression& pattern, Replace replace) {
  QString out;
  qsizetype last = 0;
  auto matches = pattern.globalMatch(text);
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    out.append(QStringView(text).mid(last, match.capturedStart() - last));
    out.append(replace(match));
    last = match.capturedEnd();
  }
  out.append(QStringView(text).mid(last));
  return out;
}

}  // namespace

QString ActionDetailStore::redactAddresses(const QString& line) {
  const QString masked4 = replaceAll(line, ipv4Pattern(), [](const QRegularExpressionMatch& m) {
    const int a = m.capturedView(1).toInt();
    const int b = m.capturedView(2).toInt();
    const int c = m.capturedView(3).toInt();
    if (a > 255 || b > 255 || c > 255) return m.captured(0);
    if (isPrivateOrLocal(a, b)) return QStringLiteral("%1.%2.%3.*").arg(a).arg(b).arg(m.captured(3));
    return QStringLiteral("%1.*.*.*").arg(a);
  });
  return replaceAll(masked4, ipv6Pattern(),
                    [](const QRegularExpressionMatch& m) { return m.captured(1).toLower() + QStringLiteral(":*"); });
}

std::string ActionDetailStore::redactAddresses(const std::string& line) {
  return redactAddresses(QString::fromStdString(line)).toStdString();
}

std::vector<std::string> ActionDetailStore::extractCurrentLaunchLogs(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::size_t start = 0;
  // Searched from the end, so the last marker counts; with none, start stays 0.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i] == "PREVIOUS_RUN end") {
      start = i + 1;
      break;
    }
  }
  if (start >= lines.size()) return {};
  const std::size_t tail = lines.size() > kMaxFailureLines ? lines.size() - kMaxFailureLines : 0;
  // The later bound wins: a marker at 0 and 300 lines after it, with a limit of 200, give start 1
  // and tail 101.
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::max(start, tail)), lines.end()};
}

}  // namespace tarnuvo::ui

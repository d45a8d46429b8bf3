/*
 * Shows one notice at a time: show replaces the current one at once, queue waits behind it, and
 * next, run by the timer or by dismiss, brings the following one or leaves none.
 */
#include "tarnuvo/ui/shell/shell_notices.hpp"

#include "tarnuvo/ui/features/dialog_support.hpp"

namespace tarnuvo::ui {

void ShellNotices::show(ShellNotice notice) { put(std::move(notice)); }

void ShellNotices::queue(ShellNotice notice) {
  if (current_) {
    waiting_.push_back(std::move(notice));
    return;
  }
  put(std::move(notice));
}

void ShellNotices::dismiss() {
  if (!current_) return;
  next();
}

void ShellNotices::clear() {
  timer_.reset();
  waiting_.clear();
  if (!current_) return;
  current_.reset();
  emit changed();
}

void ShellNotices::put(ShellNotice notice) {
  current_ = std::move(notice);
  // The new timer replaces the old one, so a notice that cuts in gets its full time.
  timer_ = UiClock::current().singleShot(kSnackBarMs, [this] { next(); });
  emit changed();
}

void ShellNotices::next() {
  timer_.reset();
  if (waiting_.empty()) {
    current_.reset();
    emit changed();
    return;
  }
  ShellNotice following = std::move(waiting_.front());
  waiting_.pop_front();
  put(std::move(following));
}

}  // namespace tarnuvo::ui

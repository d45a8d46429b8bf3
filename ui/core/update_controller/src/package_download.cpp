#include "tarnuvo/ui/update_controller/package_download.hpp"

#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/update_controller/update_files.hpp"

namespace tarnuvo::ui {
namespace fs = std::filesystem;
namespace {

// The present length of a regular part file; 0 when there is none.
std::int64_t partLength(const fs::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  return st.st_size;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

class Download final : public QObject {
 public:
  Download(const UpdateNotice& notice, fs::path support, DownloadLimits limits, DownloadCallbacks callbacks)
      : notice_(notice),
        support_(std::move(support)),
        folder_(updateFolder(support_)),
        part_(folder_ / partFileName(notice.build())),
        limits_(std::move(limits)),
        callbacks_(std::move(callbacks)) {}

  void start() {
    const QUrl url(notice_.packageUrl());
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
      return finish(false);
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
      return finish(false);
    }
    discardUpdateFiles(folder_, notice_.build());
    offset_ = partLength(part_);
    if (notice_.packageSize() < offset_) {
      offset_ = 0;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(limits_.http.transferTimeoutMs);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!limits_.http.extraCaCertificates.isEmpty()) tls.addCaCertificates(limits_.http.extraCaCertificates);
    request.setSslConfiguration(tls);
    if (offset_ > 0) {
      request.setRawHeader("range", "bytes=" + QByteArray::number(static_cast<qlonglong>(offset_)) + "-");
    }
    reply_ = manager_.get(request);
    // Unbounded, a fast server fills memory with the package and the UI
    // thread then drains it in one long stretch.
    reply_->setReadBufferSize(limits_.readBufferBytes);
    connectTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, [this] { fail(); });
    connectTimer_.start(limits_.http.connectTimeoutMs);
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { headers(); });
    connect(reply_, &QNetworkReply::readyRead, this, [this] { body(); });
    connect(reply_, &QNetworkReply::finished, this, [this] { ended(); });
    connect(reply_, &QNetworkReply::redirected, this, [this](const QUrl& to) {
      if (to.scheme() != QLatin1String("https")) fail();
    });
  }

 private:
  void headers() {
    if (ended_ || file_) {
      return;
    }
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      return;
    }
    const int code = status.toInt();
    if (code >= 300 && code < 400) {
      return;  // a redirect, followed by the manager when it is safe
    }
    connectTimer_.stop();
    if (code == 200) {
      offset_ = 0;
    } else if (code != 206) {
      return fail();
    }
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (offset_ == 0 ? O_TRUNC : O_APPEND);
    auto file = std::make_shared<UniqueFd>(::open(part_.c_str(), flags, 0600));
    struct stat st {};
    if (!*file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail();
    }
    file_ = std::move(file);
    received_ = offset_;
    lastProgress_ = UiClock::current().steadyMs();
    if (callbacks_.progress) callbacks_.progress(received_);
  }

  // One piece of the reply at a time goes to the part file on a worker: a
  // write that the disk holds up (the kernel throttles a fast writer) must
  // not hold up the UI thread. Until it is written nothing more is read, so
  // the reply's bounded buffer holds the network back.
  void body() {
    if (ended_) {
      return;
    }
    headers();
    if (!file_ || writing_) {
      return;
    }
    if (reply_->bytesAvailable() <= 0) {
      if (networkDone_) {
        complete();
      }
      return;
    }
    const QByteArray piece = reply_->read(std::max<qint64>(limits_.readBufferBytes, 1 << 16));
    received_ += piece.size();
    if (received_ > notice_.packageSize()) {
      return fail();
    }
    writing_ = true;
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
      watcher->deleteLater();
      writing_ = false;
      if (ended_) {
        // A failure came while the piece was written; it is over now.
        if (finishPending_) {
          finishPending_ = false;
          finish(false);
        }
        return;
      }
      if (!watcher->result()) {
        return fail();
      }
      const std::int64_t now = UiClock::current().steadyMs();
      if (now - lastProgress_ >= limits_.progressIntervalMs) {
        lastProgress_ = now;
        if (callbacks_.progress) callbacks_.progress(received_);
      }
      body();
    });
    // The worker holds the descriptor, so it stays open until the write ends.
    watcher->setFuture(QtConcurrent::run([file = file_, piece] {
      return writeAll(file->get(), piece.constData(), static_cast<std::size_t>(piece.size()));
    }));
  }

  void ended() {
    if (ended_) {
      return;
    }
    networkDone_ = true;
    headers();
    if (ended_) {
      return;
    }
    if (reply_->error() != QNetworkReply::NoError || !file_) {
      return fail();
    }
    body();
  }

  // The whole reply is on disk.
  void complete() {
    ended_ = true;
    connectTimer_.stop();
    file_.reset();
    // The signed manifest next to the package.
    const QUrl manifestUrl(notice_.packageUrl() + QStringLiteral(".manifest"));
    httpFetch(manifestUrl, std::nullopt, limits_.http, [this](FetchReply manifest) {
      if (!manifest || manifest->isEmpty() ||
          !atomic_write_file(folder_ / std::string(kManifestName),
                             std::string_view(manifest->constData(), static_cast<std::size_t>(manifest->size())),
                             0644)) {
        return finish(false);
      }
      verify();
    });
  }

  void verify() {
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
      const bool good = watcher->result();
      if (!good) {
        ::unlink(part_.c_str());
        return finish(false);
      }
      if (::rename(part_.c_str(), (folder_ / std::string(kPackageName)).c_str()) != 0 ||
          !writeStagedBuild(support_, notice_.build())) {
        return finish(false);
      }
      finish(true);
    });
    watcher->setFuture(verifyPackage(part_, notice_.packageSize(), notice_.packageSha256()));
  }

  void fail() {
    if (ended_) {
      return;
    }
    ended_ = true;
    connectTimer_.stop();
    file_.reset();  // the part file stays for the next attempt
    if (reply_ != nullptr) {
      reply_->disconnect(this);
      reply_->abort();
    }
    if (writing_) {
      // Reported once the piece being written is on disk, so a next
      // attempt never meets this one's write.
      finishPending_ = true;
      return;
    }
    finish(false);
  }

  void finish(bool staged) {
    ended_ = true;
    std::optional<std::int64_t> result;
    if (staged) result = notice_.build();
    auto done = std::move(callbacks_.done);
    QTimer::singleShot(0, [done, result] {
      if (done) done(result);
    });
    deleteLater();
  }

  UpdateNotice notice_;
  fs::path support_;
  fs::path folder_;
  fs::path part_;
  DownloadLimits limits_;
  DownloadCallbacks callbacks_;
  QNetworkAccessManager manager_;
  QNetworkReply* reply_ = nullptr;
  QTimer connectTimer_;
  std::shared_ptr<UniqueFd> file_;
  std::int64_t offset_ = 0;
  std::int64_t received_ = 0;
  std::int64_t lastProgress_ = 0;
  bool ended_ = false;
  bool writing_ = false;
  bool networkDone_ = false;
  bool finishPending_ = false;
};

}  // namespace

void downloadPackage(const UpdateNotice& notice, const fs::path& support, const DownloadLimits& limits,
                     DownloadCallbacks callbacks) {
  auto* download = new Download(notice, support, limits, std::move(callbacks));
  QTimer::singleShot(0, download, [download] { download->start(); });
}

}  // namespace tarnuvo::ui

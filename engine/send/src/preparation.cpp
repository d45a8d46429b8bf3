#include "tarnuvo/send/preparation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/send/retained.hpp"
#include "tarnuvo/send/staging.hpp"

namespace tarnuvo::send {
namespace {

const SendError& changed() {
  static const SendError error = SendError::code_only("file.source_changed");
  return error;
}

// The open source of one file entry, checked against what the walk found.
Result<files::SourceDescriptor, SendError> open_walked_source(const files::ManifestSourceEntry& entry,
                                                              files::FileSystem& fs) {
  const std::string& source = *entry.source;
  Result<files::SourceDescriptor, SendError> opened = fail(changed());
  if (source_form(source) == SourceForm::directory_lease) {
    auto handle = open_source_file(source, fs);
    if (!handle) return fail(std::move(handle.error()));
    struct stat st {};
    if (::fstat(handle->get(), &st) != 0) return fail(SendError::code_only("file.source_metadata"));
    if (!S_ISREG(st.st_mode)) return fail(changed());
    auto descriptor = files::source_descriptor_metadata(std::move(*handle), fs);
    if (!descriptor) return fail(SendError::from_file(descriptor.error()));
    opened = std::move(*descriptor);
  } else {
    if (source_form(source) == SourceForm::path) {
      // Swapped for a folder or a link since the walk: not the walked file.
      struct stat st {};
      if (::lstat(source.c_str(), &st) != 0)
        return fail(SendError::file_as("file.source_metadata", files::FileError::last_io("source_file_metadata")));
      if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return fail(changed());
    }
    opened = inspect_source_file(source, fs);
    if (!opened) return opened;
  }
  // Grown or shrunk since the walk: the offer would announce the wrong size.
  if (opened->size != entry.size) return fail(changed());
  return opened;
}

// The manifest's failure under its code, with the failure underneath kept
// (a failed system call travels as an io file failure).
SendError manifest_failure(const files::ManifestError& error) {
  if (const auto* directory = error.get<files::DirectoryError>()) return SendError::from_directory(*directory);
  if (const auto* lease = error.get<files::LeaseError>()) return SendError::from_lease(*lease);
  if (const auto* file = error.get<files::FileError>()) return SendError::file_as(error.code(), *file);
  if (const auto* io = error.get<IoError>()) return SendError::file_as(error.code(), files::FileError::io_error(*io));
  return SendError::code_only(error.code());
}

}  // namespace

files::CancelProbe transfer_cancel_probe(std::shared_ptr<state::EngineContext> context, std::string transfer_id) {
  return [context = std::move(context), transfer_id = std::move(transfer_id)] {
    if (!context) return false;
    return context->transfer_controls.with([&](const auto& controls) {
      const auto it = controls.find(transfer_id);
      return it != controls.end() && it->second == state::TransferControlState::cancelled;
    });
  };
}

namespace {

Result<ManifestRecord, SendError> hash_walked_entry(files::ManifestSourceEntry entry, std::size_t index,
                                                    files::FileSystem& fs, KeptSources* kept);

// One walked entry's record: a file read whole through its descriptor and
// hashed, checked unchanged at the end. A file the system refuses to let
// this device read is named in the failure, as the manifest names it.
Result<ManifestRecord, SendError> hash_manifest_entry(files::ManifestSourceEntry entry, std::size_t index,
                                                      files::FileSystem& fs, KeptSources* kept) {
  std::string name = entry.relative_path;
  auto record = hash_walked_entry(std::move(entry), index, fs, kept);
  if (!record && record.error().code() == "file.permission_denied") record.error().name_entry(std::move(name));
  return record;
}

Result<ManifestRecord, SendError> hash_walked_entry(files::ManifestSourceEntry entry, std::size_t index,
                                                    files::FileSystem& fs, KeptSources* kept) {
  ManifestRecord record;
  static_cast<files::ManifestSourceEntry&>(record) = std::move(entry);
  record.file_id = manifest_file_id(index + 1);
  if (record.source) {
    auto source = open_walked_source(record, fs);
    if (!source) return fail(std::move(source.error()));
    auto time_ms = modified_time_ms(source->modified_ns);
    if (!time_ms) return fail(std::move(time_ms.error()));
    // A large file's pieces are hashed on the cores the machine has: the
    // offer waits for this digest, and the first byte for the offer.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kHashThreads);
    if (auto read = files::read_source_to_end_on_threads(*source, threads); !read) {
      if (read.error().kind == files::FileErrorKind::source_changed) return fail(changed());
      return fail(SendError::from_file(read.error()));
    }
    auto digest = files::check_source_unchanged(*source);
    if (!digest) return fail(SendError::from_file(digest.error()));
    record.modified_time_ms = *time_ms;
    record.content_hash = *digest;
    if (kept) kept->keep(record.file_id, std::move(*source));
  } else if (!record.is_directory) {
    // A file entry whose package was never staged has nothing to read.
    return fail(SendError::code_only("session.file_source_missing"));
  }
  return record;
}

}  // namespace

Result<std::vector<ManifestRecord>, SendError> hash_manifest_entries(std::vector<files::ManifestSourceEntry> entries,
                                                                     const files::CancelProbe& cancel,
                                                                     files::FileSystem& fs, KeptSources* kept) {
  // Many small files are read side by side: each costs an open, a read and
  // a close more than its hashing. The entries are taken in order, and a
  // failure stops the taking, so every entry before a failed one is done and
  // the first failure in the walk's order is the one reported.
  const std::size_t count = entries.size();
  std::vector<std::optional<ManifestRecord>> records(count);
  std::vector<std::optional<SendError>> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    for (;;) {
      if (stop.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (cancel && cancel()) {
        failures[i] = SendError::code_only("transfer.cancelled");
        stop = true;
        return;
      }
      auto record = hash_manifest_entry(std::move(entries[i]), i, fs, kept);
      if (!record) {
        failures[i] = std::move(record.error());
        stop = true;
        return;
      }
      records[i] = std::move(*record);
    }
  };
  const std::size_t helpers = std::min<std::size_t>(kHashThreads - 1, count / kEntriesPerHashThread);
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    work();
  }
  std::vector<ManifestRecord> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (failures[i]) return fail(std::move(*failures[i]));
    if (!records[i]) return fail(SendError::code_only("transfer.cancelled"));
    out.push_back(std::move(*records[i]));
  }
  return out;
}

PrepareSendOutcome prepare_send_sources_job(PrepareSendInput input) {
  PrepareSendOutcome outcome{fail(SendError::code_only("transfer.cancelled")), std::move(input.staging_folder)};
  const files::CancelProbe cancel = transfer_cancel_probe(input.context, input.transfer_id);
  // The environment's file system; the system's own without a context.
  files::FileSystem& fs = input.context ? state::file_system_of(*input.context) : files::file_system();

  auto manifest = files::build_send_manifest(input.sources, input.link_policy, cancel, fs);
  if (!manifest) {
    outcome.records = fail(manifest_failure(manifest.error()));
    return outcome;
  }
  if (manifest->summary) {
    if (input.link_policy == 0) {
      outcome.records = fail(SendError::links_refused(std::move(*manifest->summary)));
      return outcome;
    }
    const bool has_file = std::any_of(manifest->entries.begin(), manifest->entries.end(),
                                      [](const auto& entry) { return !entry.is_directory; });
    if (!has_file) {
      outcome.records = fail(SendError::code_only("manifest.nothing_to_send"));
      return outcome;
    }
  }
  const bool has_package = std::any_of(manifest->entries.begin(), manifest->entries.end(),
                                       [](const auto& entry) { return entry.package_source.has_value(); });
  if (has_package) {
    const std::filesystem::path support = input.context ? input.context->support_directory : std::filesystem::path();
    if (auto staged = stage_package_archives(support, manifest->entries, outcome.staging_folder, cancel, fs);
        !staged) {
      outcome.records = fail(std::move(staged.error()));
      return outcome;
    }
    if (input.context) {
      input.context->retained_sources.with([&](auto& retained) {
        const auto it = retained.find(input.transfer_id);
        if (it != retained.end() && it->second) it->second->staged_package = outcome.staging_folder;
      });
    }
  }
  outcome.records = hash_manifest_entries(std::move(manifest->entries), cancel, fs, input.kept.get());
  return outcome;
}

}  // namespace tarnuvo::send

#include "tarnuvo/send/services.hpp"

#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/send/resume_transfer.hpp"
#include "tarnuvo/send/staging.hpp"

namespace tarnuvo::send {

void install_send_services() {
  runtime::EngineServices& services = runtime::engine_services();
  services.clean_package_staging = &clean_package_staging;
  services.release_staged_package = &release_staged_package;
  services.remove_transfer_packages = &remove_transfer_packages;
  // Start-up recovery acts on the code alone; the step is the resume's.
  services.resume_outgoing_transfer =
      [](runtime::StartupResume request) -> asio::awaitable<Result<void, StageError>> {
    auto resuming = resume_on_engine_runtime(std::move(request));
    auto resumed = co_await std::move(resuming);
    if (!resumed) co_return fail(StageError("startup_resume", std::move(resumed.error())));
    co_return Result<void, StageError>{};
  };
}

}  // namespace tarnuvo::send

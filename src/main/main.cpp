// The program's entry: assembles the application and hands the main thread to its loop.
#include <pthread.h>

#include <cstring>
#include <memory>

#include "config/shell_context.h"
#include "config/start_page.h"
#include "main/app_state.h"
#include "main/context.h"
#include "main/dispatch.h"
#include "main/run_events.h"
#include "main/setup.h"
#include "native_layout/layout_manager.h"
#include "pane_relay/pane_relay_state.h"
#include "platform/app/app.h"
#include "platform/core/fatal.h"
#include "platform/gtk/gtk_backend.h"

namespace {

struct ContextJob {
  korvi::platform::assets::StartPageAssets assets;
  std::shared_ptr<korvi::config::ShellContext> result;
};

// The context is one large routine over constant data: it gets a thread with a stack of its
// own size rather than the main thread's.
std::shared_ptr<korvi::config::ShellContext> build_context_on_own_thread(korvi::platform::assets::StartPageAssets assets) {
  ContextJob job{std::move(assets), nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int error = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<ContextJob*>(data);
        job->result = std::make_shared<korvi::config::ShellContext>(
            korvi::config::build_shell_context(std::move(job->assets), korvi::global_page_scripts()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    korvi::fatal_stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_join(thread, nullptr);
  return job.result;
}

}  // namespace

int main() {
  using namespace korvi;
  auto origin = std::make_shared<OriginCell>();

  platform::AppBuilder builder;
  manage_shell_states(builder, origin);
  builder.on_command(dispatch_command);
  builder.setup([origin](const platform::AppHandle& app) { return setup_shell(app, origin); });

  auto context = build_context_on_own_thread(config::start_page_assets());

  auto app = builder.build(platform_context(context, origin), platform::gtk::make_gtk_backend());
  if (!app) fatal_stop("构建 korvi 桌面壳失败: " + app.error());
  app->run(on_run_event);
}

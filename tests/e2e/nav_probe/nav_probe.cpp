// A platform application with one host web view and the shell's real navigation hook,
// driven line by line from standard input:
//   nav <url>      point the host web view at <url> (navigate_host)
//   go <url>       let the page itself go to <url>, as a link does
//   origin <text> <pid>  record the server origin the hook compares with, and the process
//                  whose tree must hold its port ("origin -" forgets it, as the server's end
//                  does)
//   url            print the address the web view shows now
// Each command answers one line on standard output once it has been carried out.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "main/app_state.h"
#include "main/navigation.h"
#include "main/navigation_policy.h"
#include "platform/url/url.h"
#include "platform/app/app.h"
#include "platform/gtk/gtk_backend.h"

using namespace korvi;

namespace {

const char* kPage = "<!doctype html><title>probe</title><p>probe page</p>";

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto origin = std::make_shared<OriginCell>();
  platform::AppBuilder builder;
  builder.setup([origin](const platform::AppHandle& app) -> Status {
    platform::WindowOptions window;
    window.label = "main";
    window.title = "nav-probe";
    window.inner_size = {640, 480};
    auto main_window = app.create_window(window);
    if (!main_window) return fail(main_window.error());
    platform::WebviewOptions host;
    host.label = "main-host";
    host.url = "index.html";
    host.on_navigation = host_navigation_handler(app, origin);
    auto webview = main_window->add_child_webview(host, {0, 0}, {640, 480});
    if (!webview) return fail(webview.error());
    std::thread([app, origin] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.starts_with("nav ")) {
          auto status = navigate_host(app, line.substr(4));
          answer(status ? "ok" : "error " + status.error());
        } else if (line.starts_with("go ")) {
          auto window = app.get_window("main");
          std::string target = nlohmann::json(line.substr(3)).dump();
          auto status = window ? window->webviews().front().eval("window.location.href = " + target + ";")
                               : Status(fail("no window"));
          answer(status ? "ok" : "error " + status.error());
        } else if (line.starts_with("origin ")) {
          if (line == "origin -") {
            if (auto recorded = recorded_server(*origin)) forget_server_origin(*origin, recorded->server);
            answer("ok");
            continue;
          }
          // "origin <origin> <pid>": the server at <origin>, whose port <pid>'s tree holds.
          const std::string rest = line.substr(7);
          const auto space = rest.find(' ');
          auto parsed = platform::url::parse(rest.substr(0, space));
          StartedServer server;
          server.url = rest.substr(0, space);
          server.port = parsed && parsed->port_number() ? *parsed->port_number() : 0;
          server.pid = space == std::string::npos ? 0 : static_cast<platform::os::ProcessId>(std::stoul(rest.substr(space + 1)));
          server.ended = std::make_shared<std::atomic<bool>>(false);
          record_server_origin(*origin, origin_string(parsed), server);
          answer("ok");
        } else if (line == "url") {
          auto window = app.get_window("main");
          answer("url " + (window ? window->webviews().front().url() : std::string()));
        }
      }
      app.exit(0);
    }).detach();
    return {};
  });
  platform::AppContext context;
  context.asset = [](std::string_view key) -> std::optional<std::string> {
    if (key == "/index.html") return std::string(kPage);
    return std::nullopt;
  };
  context.content_security_policy = [](std::string_view) { return std::string("default-src 'none'"); };
  auto app = builder.build(std::move(context), platform::gtk::make_gtk_backend());
  if (!app) return 1;
  app->run([](const platform::AppHandle&, platform::RunEvent&) {});
}

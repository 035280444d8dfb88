#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app_path.h"
#include "authorize.h"
#include "check_accounts.h"
#include "core.h"
#include "oauth/machine_key.h"
#include "options.h"
#include "platform/line_ends.h"
#include "platform/process_limits.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "platform/system_service.h"
#include "run_modes.h"

namespace {

// A core, or a debugger of the same user attached, would see what clients sent: AUTH
// PLAIN and PASS lines among it.
void forbidCoreDumps() {
    if (const auto error = postwick::platform::forbidCoreDumps())
        std::cerr << "postwick: core dumps could not be turned off: " << error.message() << '\n';
}

// --install-service: the service runs with the options given beside it.
int changeService(const postwick::app::Options& options, int argc, char** argv) {
    std::string why;
    if (options.uninstallService) {
        why = postwick::platform::uninstallService();
    } else {
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) != "--install-service") arguments.push_back(argv[i]);
        why = postwick::platform::installService(arguments);
    }
    if (why.empty()) return 0;
    std::cerr << "postwick: " << why << '\n';
    return 1;
}

// The service has no console: its standard error goes to a file beside its accounts.
std::filesystem::path serviceLogFile() {
    const auto shared = postwick::platform::sharedDataDirectory();
    return shared ? *shared / "postwick.log" : std::filesystem::path();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace postwick::app;
    postwick::platform::writeLineFeedsAlone();
    auto parsed = parseCommandLine(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    if (parsed.options->installService || parsed.options->uninstallService)
        return changeService(*parsed.options, argc, argv);
    if (!parsed.options->allowCoreDumps) forbidCoreDumps();
    if (parsed.options->checkAccounts) {
        const auto& o = *parsed.options;
        const std::filesystem::path file = o.checkAccountsFile ? *o.checkAccountsFile
                                           : o.accounts        ? *o.accounts
                                                               : defaultAccountsFile();
        return checkAccounts(file, tokenDirectoryFor(file), std::cout, std::cerr);
    }
    if (parsed.options->authorize) {
        const auto& o = *parsed.options;
        AuthorizeRequest request;
        request.account = *o.authorize;
        request.accountsFile = o.accounts ? *o.accounts : defaultAccountsFile();
        request.tokenDirectory = tokenDirectoryFor(request.accountsFile);
        request.machineKeyFile = postwick::oauth::machineKeyFileBeside(request.accountsFile);
        request.passwordFromStdin = o.passwordFromStdin;
        request.flow = o.authorizeFlow == "device" ? ConsentFlow::device
                       : o.authorizeFlow == "code" ? ConsentFlow::code
                                                   : ConsentFlow::automatic;
        request.requestTimeout = o.oauthTimeout;
        return authorizeAccount(request, std::cout, std::cerr);
    }
    const bool headless = parsed.options->headless || !windowAvailable();
    // A service manager that waits for READY=1 started a service, which has no display and
    // was never meant to show a window: nothing to explain.
    if (!parsed.options->headless && headless && !parsed.options->asService &&
        !postwick::platform::serviceManagerWaiting())
        std::cerr << "postwick: " << whyNoWindow() << "; running without a window\n";

    // A closed standard error (a pipe whose reader went) must not end the relay at its next
    // log line; every write gets EPIPE instead.
    postwick::platform::ignoreBrokenPipes();
    // Each pair needs two descriptors; the usual soft limit of 1024 would cap the relay at
    // a few hundred clients while the hard limit allows far more.
    postwick::platform::raiseDescriptorLimit();
    const auto run = [&] {
        Core core(*parsed.options, std::cerr);
        const std::string status = core.startUp();
        return headless ? runHeadless(core, status) : runWindow(argc, argv, core, status);
    };
    if (parsed.options->asService) return postwick::platform::runAsService(run, serviceLogFile());
    return run();
}

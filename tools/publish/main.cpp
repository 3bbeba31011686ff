// vantorix-publish: turns a game folder into the files an update server serves, signs them,
// makes signing keys, and checks a deployed server against its own manifest.
#include "publish/check.hpp"
#include "publish/options.hpp"
#include "publish/prune.hpp"
#include "publish/publish.hpp"
#include "publish/signing.hpp"

#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    using namespace vantorix::publish;
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    const auto command = parseArguments(arguments);
    if (!command) {
        std::cerr << "vantorix-publish: " << command.error().description << " (usage: " << usageLine
                  << "; see --help)\n";
        return exitStatus(command.error());
    }
    // A reader that goes away (a pipe into head) must not kill a publish half way.
    std::signal(SIGPIPE, SIG_IGN);
    if (std::holds_alternative<HelpRequest>(*command)) {
        std::cout << helpText;
        return 0;
    }
    if (const auto* check = std::get_if<CheckOptions>(&*command))
        return runCheck(*check);
    if (const auto* prune = std::get_if<PruneOptions>(&*command))
        return runPrune(*prune);
    if (const auto* newKey = std::get_if<NewKeyOptions>(&*command))
        return runNewKey(*newKey);
    return runPublish(std::get<PublishOptions>(*command));
}

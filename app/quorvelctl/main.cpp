// quorvelctl: the headless companion of quorvel for servers without a desktop.
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/quorvelctl/CtlCommand.h"
#include "platform/AnsiString.h"
#include "platform/Exception.h"

// Dispatches the quorvelctl command line to the command whose name matches the first word, looked
// up in the list CtlCommands returns. It turns whatever the command throws into an exit status: 2
// for usage errors and 1 for other failures, while help with no arguments also ends with 2.
// Because the list is a function-local static, it is built on its first call, so it already exists
// whenever other files add to it during their static initialisation.
std::vector<TCtlCommand>& CtlCommands() {
    static std::vector<TCtlCommand> commands;
    return commands;
}

namespace {
void PrintHelp() {
    std::cout << "quorvelctl - headless companion of the quorvel backup program\n\nUsage:\n";
    for (const TCtlCommand& command : CtlCommands()) std::cout << command.Usage;
    std::cout << "  quorvelctl --help\n  quorvelctl --version\n\nTexts on the command line and on the output are UTF-8.\n";
}
} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is printed on stdout with status 2 when no argument is given, and with status 0 when it
    // is asked for.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintHelp();
        return args.empty() ? 2 : 0;
    }
    // --version is recognised only as the sole argument.
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "quorvelctl " << QUORVEL_VERSION << "\n";
        return 0;
    }
    for (const TCtlCommand& command : CtlCommands()) {
        if (command.Name != args[0]) continue;
        try {
            return command.Run(std::vector<std::string>(args.begin() + 1, args.end()));
        } catch (const ECtlUsage& e) {
            std::cerr << "quorvelctl: " << e.what() << "\nTry 'quorvelctl --help'.\n";
            return 2;
        } catch (const Exception& e) {
            // Exception messages are converted from the local encoding to UTF-8 before they are
            // printed.
            std::cerr << "quorvelctl: " << AnsiToUtf8Lenient(e.Message) << "\n";
            return 1;
        } catch (const std::exception& e) {
            std::cerr << "quorvelctl: " << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "quorvelctl: unknown command '" << args[0] << "'\nTry 'quorvelctl --help'.\n";
    return 2;
}

// telvaro: query, re-address and program devices on a serial line.
#include <fcntl.h>
#include <unistd.h>
#include <vtx/rng.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "commands.h"
#include "output.h"
#include "station/console_entry.h"
#include "station/failure.h"
#include "station/line.h"
#include "station/numbers.h"
#include "station/signals.h"

namespace {

// Turns the command line into one call of a command and its outcome into an exit status.
// CommandLine registers options and subcommands whose values land in its own fields; main parses
// into it, then Run passes the line settings on and calls the command that was named. Usage
// errors, failures and output errors go through Fail, which writes the message to standard error
// and, when asked, a JSON object to standard output. Standard descriptors are secured before
// anything is opened, and signal handlers are installed between parsing and running.
const char kDescription[] =
    "telvaro: query, re-address and program devices on a serial line.\n"
    "Numbers are decimal, or hex with 0x. Device addresses are 0 to 253.\n"
    "program without --address or --dtr enters programming mode by a command to address\n"
    "255, which every device on a direct line obeys: use it on a point-to-point line only\n"
    "(it refuses to go on when more than one device answers at 255).\n"
    "Licence: GPL-3+ as built (it links srecord); the libraries it uses are not.";

// Must hold the same names as the add_subcommand calls below. A command left out here would be
// called "not a command" whenever its command line has some other usage error.
const char* const kCommands[] = {"ports",       "scan",    "info",  "state",
                                 "set-address", "program", "image", "serve"};

std::string VersionText() {
    char text[160];
    // The scrambling values are compile-time constants, so the text tells which values this build
    // uses. snprintf cuts a long version string to fit the buffer.
    std::snprintf(text, sizeof text,
                  "telvaro %s (scrambling: seed 0x%04X, counter start 0x%02X, step 0x%02X)",
                  TELVARO_VERSION, SCRAMBLE_SEED, RNG_COUNTER_START, RNG_COUNTER_STEP);
    return text;
}

CLI::Validator NumberIn(long min, long max) {
    // CLI11 takes an empty string from the function as acceptance and other text as the error
    // message. The bounds are captured by value because the validator lives on after this call;
    // the second argument is the range shown in the help, such as "0..253".
    return CLI::Validator(
        [min, max](std::string& text) { return station::NumberProblem(text, min, max); },
        std::to_string(min) + ".." + std::to_string(max));
}

// A number option or positional: decimal or 0x hex, min to max.
CLI::Option* AddNumber(CLI::App* app, const std::string& name, int& target, long min, long max,
                       const std::string& description) {
    return app
        ->add_option_function<std::string>(
            name,
            [&target, min, max](const std::string& text) {
                // The dereference relies on the check attached below: CLI11 runs validators before
                // this callback, so text that is no number in range doesn't get here. Both must
                // use the same bounds. The target is held by reference and has to outlive the app,
                // and max has to fit an int.
                target = static_cast<int>(*station::ParseNumber(text, min, max));
            },
            description)
        ->check(NumberIn(min, max));
}

// The first word that should name a command, when it names none.
std::string UnknownCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // These two take their value as a separate word, which must not be mistaken for the
        // command. In "--port /dev/ttyUSB0 scna" the path is skipped and "scna" is returned. The
        // form --port=PATH is one word and falls under the dash test below.
        if (arg == "--port" || arg == "--via") {
            ++i;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') continue;
        // The first bare word decides. If it is a command, the usage error lies elsewhere and the
        // parser's own message is kept.
        for (const char* command : kCommands)
            if (arg == command) return "";
        return arg;
    }
    return "";
}

bool WantsJson(int argc, char** argv) {
    // Reads the raw arguments because it serves usage errors: when parsing has failed,
    // options.json may not have been set yet.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

int Fail(bool json, int status, const std::string& message, const std::string& kind) {
    // Pushes out results printed so far, so that they come before the failure when both streams go
    // to the same place.
    std::fflush(stdout);
    if (json) cli::PrintJson(station::FailureJson(kind, message, status));
    // Written with or without JSON, so standard error names the failure even when standard output
    // is being read by a program. The status is handed back so that callers can return it
    // directly.
    std::fprintf(stderr, "telvaro: %s\n", message.c_str());
    return status;
}

int UsageFailure(int argc, char** argv, const CLI::ParseError& error) {
    const std::string unknown = UnknownCommand(argc, argv);
    std::string message = error.what();
    // A mistyped command replaces the parser's message, which may complain about a consequence
    // instead, such as a missing subcommand.
    if (!unknown.empty()) {
        message = "'" + unknown + "' is not a command (commands:";
        for (const char* command : kCommands) message += std::string(" ") + command;
        message += ")";
    }
    const int status = Fail(WantsJson(argc, argv), EX_USAGE, message, "usage");
    std::fprintf(stderr, "Run 'telvaro --help' for usage.\n");
    return status;
}

// The command line: the options and one subcommand object per command.
struct CommandLine {
    // The options and callbacks registered on the app point into this object, so it has to stay
    // where it was built; main keeps it as a local and doesn't copy it.
    CLI::App app{kDescription, "telvaro"};
    cli::GlobalOptions options;
    cli::ScanOptions scan;
    cli::ProgramOptions program;
    cli::ImageOptions image;
    station::ConsoleSettings serve;
    // The info and state commands share address. They can't collide, since one command is accepted
    // per run.
    int address = 0, oldAddress = 0, newAddress = 0;
    bool forceAddress = false;
    CLI::App* ports = nullptr;
    CLI::App* scanCommand = nullptr;
    CLI::App* info = nullptr;
    CLI::App* state = nullptr;
    CLI::App* setAddress = nullptr;
    CLI::App* programCommand = nullptr;
    CLI::App* imageCommand = nullptr;
    CLI::App* serveCommand = nullptr;

    CommandLine() {
        app.set_version_flag("--version", VersionText());
        // Exactly one command per run; Run depends on it when it tests the subcommands in turn.
        app.require_subcommand(1);
        // Lets global options stand after the command too, as in "scan --port /dev/ttyUSB0".
        // Subcommands inherit this setting when they are created, so it must come before the Add
        // calls that create them.
        app.fallthrough();
        AddGlobalOptions();
        AddQueries();
        AddProgram();
        // Has to follow AddProgram, which creates the subcommand that these options are added to.
        AddProduction();
        AddImage();
        AddServe();
    }

    void AddGlobalOptions() {
        // A list option would go on taking words after its first value: in "info --port
        // /dev/ttyUSB0 5" the 5 would become a second port instead of the address.
        // allow_extra_args(false) limits each --port to one value. With no delimiter set, a
        // comma-separated list arrives in options.ports as one string.
        app.add_option("--port", options.ports,
                       "serial port: a device path such as /dev/ttyUSB0 or /dev/serial/by-id/...; "
                       "repeat it (or give a comma-separated list) for several lines (default: "
                       "$TELVARO_PORT, which may hold such a list)")
            ->envname("TELVARO_PORT")
            ->type_name("PORT")
            ->allow_extra_args(false);
        // The delimiter splits "9,12" into two hops before the check runs, so the range applies to
        // each hop and the dereference in the callback finds a number. The hops are stored in the
        // order given.
        app.add_option_function<std::vector<std::string>>(
               "--via",
               [this](const std::vector<std::string>& hops) {
                   for (const std::string& hop : hops)
                       options.via.push_back(static_cast<int>(*station::ParseNumber(hop, 0, 253)));
               },
               "relay path, in line order (the first device on the line first)")
            ->delimiter(',')
            ->check(NumberIn(0, 253))
            ->type_name("HOP[,HOP...]");
        app.add_flag("--trace", options.trace,
                     "print every frame out and in as hex with a millisecond timestamp on stderr");
        // The braces give the value of the bare flag: --rs485 alone stores "driver". Other
        // settings need the equals sign, as in --rs485=software,before=2, because a flag doesn't
        // take the next word; in "--rs485 scan" the word scan remains the command.
        app.add_flag("--rs485{driver}", options.rs485,
                     "RS-485 direction control for a transceiver switched by RTS; OPTIONS, "
                     "comma-separated: driver (the default: the port's driver switches it) or "
                     "software (this program does: raise RTS, send, wait for the output to "
                     "drain, drop RTS), rts-low (RTS low while sending), before=MS and "
                     "after=MS (0 to 100, RTS held that long before and after sending) "
                     "(default: $TELVARO_RS485; adapters with automatic direction need none)")
            ->envname("TELVARO_RS485")
            ->type_name("OPTIONS")
            ->check(CLI::Validator(
                [](std::string& text) {
                    // A scratch object: the validator needs just the problem text. Run parses the
                    // same string again to obtain the settings it uses.
                    vtx::Rs485Settings settings;
                    return station::ParseRs485(text, settings);
                },
                "OPTIONS"));
        app.add_flag("--echo", options.echo,
                     "the line hands back every byte sent (a two-wire transceiver whose "
                     "receiver stays on): read each request's echo back and check it "
                     "(default: $TELVARO_ECHO)")
            ->envname("TELVARO_ECHO");
        app.add_flag("--json", options.json, "print results (and a failure) as JSON");
        app.add_flag("--quiet", options.quiet, "no progress and no summaries");
    }

    void AddQueries() {
        ports = app.add_subcommand("ports", "list the machine's serial ports");
        scanCommand = app.add_subcommand("scan", "find the devices that answer on the line");
        AddNumber(scanCommand, "--from", scan.from, 0, 253, "first address (default 0)");
        AddNumber(scanCommand, "--to", scan.to, 0, 253, "last address (default 253)");
        AddNumber(scanCommand, "--timeout", scan.timeoutMs, 1, 60000,
                  "reply deadline per address in ms (default: the library's, 500)")
            ->type_name("MS");
        info = app.add_subcommand("info", "the device's information record");
        // The limit of 253 also keeps out 255, the address that every device on a direct line
        // obeys.
        AddNumber(info, "ADDRESS", address, 0, 253, "device address")->required();
        state = app.add_subcommand("state", "the device's chips and their port entries");
        AddNumber(state, "ADDRESS", address, 0, 253, "device address")->required();
        setAddress = app.add_subcommand("set-address", "give device OLD the bus address NEW");
        AddNumber(setAddress, "OLD", oldAddress, 0, 253, "the device's address now")->required();
        AddNumber(setAddress, "NEW", newAddress, 0, 253, "its new address")->required();
        setAddress->add_flag("--force", forceAddress,
                             "change the address even when a device answers at NEW already");
    }

    void AddProgram() {
        // The pointer is kept in the member as well: AddProduction adds to it and Run tests it.
        CLI::App* prog = programCommand = app.add_subcommand(
            "program",
            "write flash and EEPROM images into the device, then return it to work mode "
            "(a device whose flash write did not finish stays in programming mode)");
        prog->footer(
            "Without --address or --dtr, programming mode is entered by a command to address "
            "255,\nwhich every device on a direct line obeys: for a point-to-point line only "
            "(refused\nwhen more than one device answers at 255). A device whose flash write "
            "did not finish\nstays in programming mode: run the same command again with "
            "--resume to finish it,\nor with --resume --force-work to return it to work mode "
            "as it is. A device waiting in\nits loader on the line refuses every other run.");
        // The option is kept so that --dtr can exclude it. CLI11 makes an exclusion mutual, so the
        // pair is refused whichever comes first.
        CLI::Option* viaAddress = AddNumber(
            prog, "--address", program.address, 0, 253,
            "enter programming mode by a command to this address (through --via, if given)");
        CLI::Option* dtr =
            prog->add_flag("--dtr", program.dtr,
                           "enter programming mode by a DTR pulse (direct line, no --via)")
                ->excludes(viaAddress);
        // Excludes the DTR pulse but not --address, which a resume through relays needs.
        prog->add_flag("--resume", program.resume,
                       "finish a device already waiting in its loader (left there by an "
                       "interrupted run); through --via with --address")
            ->excludes(dtr);
        prog->add_option("--flash", program.flash, "flash image")->type_name("IMAGE");
        prog->add_option("--eeprom", program.eeprom, "EEPROM image")->type_name("IMAGE");
        // ParseImageFormat maps a word it doesn't know to Auto without complaint, so a misspelt
        // format has to be refused here, where the user still sees an error.
        const auto formats = CLI::IsMember({"auto", "ihex", "srec", "bin"});
        CLI::Option* format =
            prog->add_option("--format", program.format,
                             "format of the one image given (default auto: by content)")
                ->check(formats);
        // Excludes --format, which speaks for a single image. The two specific options don't
        // exclude each other, so an Intel HEX flash image can go with a binary EEPROM image.
        prog->add_option("--flash-format", program.flashFormat,
                         "format of the flash image (default auto)")
            ->check(formats)
            ->excludes(format);
        prog->add_option("--eeprom-format", program.eepromFormat,
                         "format of the EEPROM image (default auto)")
            ->check(formats)
            ->excludes(format);
        AddNumber(prog, "--retries", program.retries, 0, 100,
                  "retries of a failed write (default 3)");
        CLI::Option* stay =
            prog->add_flag("--stay", program.stay, "leave the device in programming mode");
        // Contradicts --stay: one asks for work mode at the end, the other for programming mode.
        prog->add_flag("--force-work", program.forceWork,
                       "return the device to work mode even when its flash write did not finish")
            ->excludes(stay);
    }

    void AddProduction() {
        // Set by AddProgram; before that call it is null.
        CLI::App* prog = programCommand;
        prog->add_flag("--dry-run", program.dryRun,
                       "enter programming mode, check the images and options against the device, "
                       "print what would be written, write nothing and return it to work mode");
        prog->add_flag("--erase-rest", program.eraseRest,
                       "write 0xFF to every flash page the image does not touch");
        // Limited to one value per use, as with --port; a second condition needs the option
        // repeated.
        prog->add_option("--require-info", program.requireInfo,
                         "refuse a device whose information record does not hold HEX at OFFSET "
                         "(repeatable)")
            ->type_name("OFFSET=HEX")
            ->allow_extra_args(false);
        // Not made with AddNumber, whose target is an int. The upper bound is the largest signed
        // 64-bit value, since NumberIn takes its bounds as long, and with a lower bound of 0 the
        // cast to uint64_t changes no value.
        prog->add_option_function<std::string>(
                "--serial",
                [this](const std::string& text) {
                    program.serial =
                        static_cast<uint64_t>(*station::ParseNumber(text, 0, 0x7FFFFFFFFFFFFFFF));
                },
                "serial number of the first device (then +1 for each port, in the order given)")
            ->check(NumberIn(0, 0x7FFFFFFFFFFFFFFF))
            ->type_name("START");
        prog->add_option("--serial-at", program.serialAt,
                         "EEPROM address of the serial number, little-endian, BYTES long "
                         "(default 4)")
            ->type_name("ADDR[:BYTES]");
        prog->add_option("--serial-file", program.serialFile,
                         "keeps the next serial number across runs (read at the start; the "
                         "run's numbers are taken from it before the first device is touched, "
                         "so a failed device's number is never reused)")
            ->type_name("FILE");
        prog->add_option("--record", program.record,
                         "append one JSON line per device to FILE: the production record")
            ->type_name("FILE");
    }

    void AddImage() {
        imageCommand = app.add_subcommand(
            "image",
            "print an image file's address ranges, pages, SHA-256 and CRC-32, as program "
            "reads it (no device)");
        imageCommand->add_option("FILE", image.path, "image file")->required();
        imageCommand->add_option("--format", image.format, "image format (default auto)")
            ->check(CLI::IsMember({"auto", "ihex", "srec", "bin"}));
        // Starts at 1 because a page of 0 bytes could hold nothing; 65535 is the largest page the
        // protocol can describe.
        AddNumber(imageCommand, "--page-size", image.pageSize, 1, 65535,
                  "count the flash pages of this size that the image touches");
    }

    void AddServe() {
        serveCommand = app.add_subcommand(
            "serve", "the service console in the browser: a page and a JSON API on ADDR:PORT");
        serveCommand->add_option("--listen", serve.listen,
                                 "ADDR:PORT to listen on (default 127.0.0.1:8080; any other "
                                 "address than 127.0.0.1 needs an access token)");
        serveCommand
            ->add_option("--token", serve.token,
                         "access token, needed on any address but 127.0.0.1 (default: generated "
                         "and printed)")
            ->envname("TELVARO_SERVE_TOKEN");
        serveCommand
            ->add_option("--image-dir", serve.imageDir, "offer the image files of this directory")
            ->type_name("DIR");
        serveCommand
            ->add_option("--record", serve.record, "append each programmed device's line to FILE")
            ->type_name("FILE");
        serveCommand
            ->add_option("--serial-file", serve.serialFile,
                         "the station's next serial number, shared with program --serial-file "
                         "(reserved before any device is touched, never handed out twice)")
            ->type_name("FILE");
        // The bounds are 1 KiB and 4 GiB, the upper one (1 << 32) needing a size_t wider than 32
        // bits. The default named in the help is 32 MiB.
        serveCommand
            ->add_option("--max-upload", serve.maxUpload,
                         "largest request body in bytes (default 33554432)")
            ->check(CLI::Range(size_t{1024}, size_t{1} << 32));
    }

    int Run() {
        station::LineSettings settings;
        settings.echo = options.echo;
        // An empty string means that --rs485 was not given, since the bare flag stores "driver".
        settings.directionControl = !options.rs485.empty();
        // The result isn't looked at, because the option's validator has already accepted this
        // string.
        if (settings.directionControl) station::ParseRs485(options.rs485, settings.rs485);
        // Must come before the dispatch: the commands aren't handed these settings as arguments,
        // and RunConsole doesn't receive the global options at all.
        station::SetLineSettings(settings);
        // A subcommand converts to true when it was named on the command line.
        if (*ports) return cli::RunPorts(options);
        if (*scanCommand) return cli::RunScan(options, scan);
        if (*info) return cli::RunInfo(options, address);
        if (*state) return cli::RunState(options, address);
        if (*setAddress) return cli::RunSetAddress(options, oldAddress, newAddress, forceAddress);
        if (*programCommand) return cli::RunProgram(options, program);
        if (*imageCommand) return cli::RunImage(options, image);
        if (*serveCommand) {
            // The console has no port option of its own; the global --port list is copied into its
            // settings.
            serve.ports = options.ports;
            return station::RunConsole(serve);
        }
        return EX_USAGE;
    }
};

// Started with descriptor 0, 1 or 2 closed (by cron, a supervisor, >&-), the port or
// the record would take its number and the program's text would go onto the line or
// into the record. Each closed one is held by /dev/null, read-only, so that a write to
// a closed output still fails (EBADF) and is reported as an output error.
bool HoldClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // EBADF is the sign of a closed descriptor. One that is open, whatever it leads to, is
        // left alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free number. As the loop goes upwards, that is normally fd
        // itself: with 1 and 2 closed, the first open gives 1 and the second gives 2. The branch
        // below covers a different number.
        const int held = open("/dev/null", O_RDONLY);
        if (held < 0) return false;
        if (held != fd) {
            const bool moved = dup2(held, fd) == fd;
            // After dup2 the copy at fd keeps /dev/null open, so the extra descriptor can go.
            close(held);
            if (!moved) return false;
        }
    }
    return true;
}

// --help and --version: their text must reach standard output.
int PrintInfo(CLI::App& app, const CLI::ParseError& request) {
    app.exit(request);
    // Output held in a buffer hides a write error, so it is flushed before the stream's state is
    // tested. With standard output on a full disk, --help then ends with EX_IOERR instead of 0.
    std::cout.flush();
    std::string problem;
    if (!std::cout.good() || !cli::OutputWritten(problem)) {
        std::fprintf(stderr, "telvaro: standard output: write error\n");
        return EX_IOERR;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before anything that might open a file and so take one of the numbers 0 to 2. It fails
    // without a message, as standard error may be the descriptor that is closed.
    if (!HoldClosedStandardDescriptors()) return EX_OSERR;
    CommandLine line;
    try {
        line.app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version by throwing too, with exit code 0; other codes are
        // usage errors.
        if (error.get_exit_code() == 0) return PrintInfo(line.app, error);  // --help, --version
        return UsageFailure(argc, argv, error);
    }
    // Installed after parsing, so --help and usage errors run with the default signal behaviour,
    // and before Run, so a stop during a command can be noticed through StopRequested.
    station::InstallSignalHandlers();
    int status = EX_USAGE;
    try {
        status = line.Run();
    } catch (const station::Failure& failure) {
        // Stands ahead of the general handler, which would replace the failure's own status and
        // kind with EX_SOFTWARE and "software".
        return Fail(line.options.json, failure.status(), failure.what(), failure.kind());
    } catch (const std::exception& error) {
        return Fail(line.options.json, EX_SOFTWARE, error.what(), "software");
    }
    std::string problem;
    // Checked even after a successful run, since results that did not reach their destination make
    // the run a failure. JSON is off here because standard output is what has just failed.
    if (!cli::OutputWritten(problem)) return Fail(false, EX_IOERR, problem, "io");
    // A signal during the last exchange of a query: its result is out, the stop is told.
    if (status == 0 && station::StopRequested() && !cli::OutcomeTold()) {
        std::fprintf(stderr, "telvaro: interrupted by %s\n",
                     station::SignalName(station::StopSignal()).c_str());
        // Replaces a status of 0 alone; a command that ended with another status keeps it. SIGTERM
        // (15) gives 143.
        return 128 + station::StopSignal();
    }
    return status;
}

// telvaro: query, re-address and program devices on a serial line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "commands.h"
#include "failure.h"

namespace {

const char kDescription[] =
    "telvaro: query, re-address and program devices on a serial line.\n"
    "Licence: GPL-3+ as built (it links srecord); the libraries it uses are not.";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "telvaro");
    app.set_version_flag("--version", "telvaro " TELVARO_VERSION);
    app.require_subcommand(1);
    app.fallthrough();

    cli::GlobalOptions options;
    app.add_option("--port", options.port,
                   "serial port: a device path such as /dev/ttyUSB0 or /dev/serial/by-id/... "
                   "(default: $TELVARO_PORT)")
        ->envname("TELVARO_PORT");
    app.add_option("--via", options.via,
                   "relay path, in line order (the first device on the line first)")
        ->delimiter(',')
        ->check(CLI::Range(0, 253))
        ->type_name("HOP[,HOP...]");
    app.add_flag("--trace", options.trace,
                 "print every frame out and in as hex with a millisecond timestamp on stderr");
    app.add_flag("--json", options.json, "print results as JSON");
    app.add_flag("--quiet", options.quiet, "no progress and no summaries");

    CLI::App* ports = app.add_subcommand("ports", "list the machine's serial ports");

    int from = 0, to = 253;
    CLI::App* scan = app.add_subcommand("scan", "find the devices that answer on the line");
    scan->add_option("--from", from, "first address (default 0)")->check(CLI::Range(0, 255));
    scan->add_option("--to", to, "last address (default 253)")->check(CLI::Range(0, 255));

    int address = 0;
    CLI::App* info = app.add_subcommand("info", "the device's information record");
    info->add_option("ADDRESS", address, "device address")->required()->check(CLI::Range(0, 255));

    CLI::App* state = app.add_subcommand("state", "the device's chips and their port entries");
    state->add_option("ADDRESS", address, "device address")->required()->check(CLI::Range(0, 255));

    int oldAddress = 0, newAddress = 0;
    CLI::App* setAddress = app.add_subcommand("set-address", "give device OLD the bus address NEW");
    setAddress->add_option("OLD", oldAddress, "the device's address now")
        ->required()
        ->check(CLI::Range(0, 255));
    setAddress->add_option("NEW", newAddress, "its new address (0 to 253)")
        ->required()
        ->check(CLI::Range(0, 253));

    cli::ProgramOptions program;
    CLI::App* prog = app.add_subcommand(
        "program", "write flash and EEPROM images into the device, then return it to work mode");
    CLI::Option* viaAddress =
        prog->add_option("--address", program.address,
                         "enter programming mode through the relay path (--via) at this address")
            ->check(CLI::Range(0, 253));
    prog->add_flag("--dtr", program.dtr, "enter programming mode by a DTR pulse")
        ->excludes(viaAddress);
    prog->add_option("--flash", program.flash, "flash image")->type_name("IMAGE");
    prog->add_option("--eeprom", program.eeprom, "EEPROM image")->type_name("IMAGE");
    prog->add_option("--format", program.format, "image format (default auto: by content)")
        ->check(CLI::IsMember({"auto", "ihex", "srec", "bin"}));
    prog->add_option("--retries", program.retries, "retries of a failed write (default 3)")
        ->check(CLI::Range(0, 100));
    prog->add_flag("--stay", program.stay, "leave the device in programming mode");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        std::fprintf(stderr, "telvaro: %s\nRun 'telvaro --help' for usage.\n", error.what());
        return EX_USAGE;
    }

    try {
        if (*ports) return cli::RunPorts(options);
        if (*scan) return cli::RunScan(options, from, to);
        if (*info) return cli::RunInfo(options, address);
        if (*state) return cli::RunState(options, address);
        if (*setAddress) return cli::RunSetAddress(options, oldAddress, newAddress);
        if (*prog) return cli::RunProgram(options, program);
    } catch (const cli::Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "telvaro: %s\n", failure.what());
        return failure.status();
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "telvaro: %s\n", error.what());
        return EX_SOFTWARE;
    }
    return EX_USAGE;
}

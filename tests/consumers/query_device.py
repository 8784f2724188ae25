"""A Python script of a downstream project, written from the telvaro package's README.

    python3 query_device.py PORT ADDRESS            prints the information record and
                                                    the state in the simulator's syntax
    python3 query_device.py PORT ADDRESS IMAGE      programs the flash image
Exit status 0 on success, 1 when the library reported a failure.
"""

import sys

import telvaro


def main(port, address, image=None):
    address = int(address)
    try:
        with telvaro.Line(port) as line:
            if image:
                info = line.program(flash=image, address=address)
                print(f"programmed {image} in pages of {info.page_size}")
                return 0
            print("info " + line.info(address).hex().upper())
            for chip in line.state(address):
                ports = ",".join(f"{a}/{b}" for a, b in chip.ports)
                print(f"chip {chip.name}:{chip.attr}:{ports}")
    except telvaro.Error as error:
        print(f"{type(error).__name__} {error.kind}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

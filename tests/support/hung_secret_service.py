#!/usr/bin/python3
"""A Secret Service that never answers: owns org.freedesktop.secrets on the
session bus of DBUS_SESSION_BUS_ADDRESS and swallows every method call sent
to it without a reply, as a keyring stuck behind a prompt does. Prints
"ready" once it owns the name, then the member of each call it swallowed.
Runs until killed.
"""
import sys

from gi.repository import Gio, GLib


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def swallow(connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            print(message.get_member(), flush=True)
            return None  # dropped: no reply ever goes back
        return message

    conn.add_filter(swallow)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(conn, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                                   lambda c, n: print("ready", flush=True), lambda c, n: loop.quit())
    loop.run()
    return 1  # the name was lost


if __name__ == "__main__":
    sys.exit(main())

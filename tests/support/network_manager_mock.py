'''A NetworkManager on a private system bus that this module starts: python-dbusmock's
template with the plans of network_manager_template.py.

In a Python test: NetworkManagerMock(), then .address (the bus's D-Bus address) for
DBUS_SYSTEM_BUS_ADDRESS. Run as a program, it serves a test in another language on
its standard input and output, one line each way per command:
    (first, unasked)           address ADDRESS
    profile TYPE NAME          PATH of a new profile of that type (gsm, pppoe, vpn...)
    pppoe-on-wire NAME         PATH of a wired profile with a pppoe setting
    plan PATH MODE REASON MS   ok        (MODE: up, fail, hang, refuse)
    activate PATH              PATH of the active connection, activated by someone else
    deactivate PATH            ok, once that active connection has been ended by someone else
    active                     the PATHs of the profiles whose activation is up
    active-connection PATH     the PATH of that profile's active connection, or nothing
    calls METHOD               the first argument of every call of the manager's METHOD
It stops the mock and the bus at the end of its input.'''

import os
import subprocess
import sys
import uuid

import dbus
from dbusmock import MOCK_IFACE, DBusTestCase

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'network_manager_template.py')
SERVICE = 'org.freedesktop.NetworkManager'
MANAGER_PATH = '/org/freedesktop/NetworkManager'
SETTINGS_PATH = MANAGER_PATH + '/Settings'
ACTIVE_IFACE = SERVICE + '.Connection.Active'


class NetworkManagerMock:
    def __init__(self):
        DBusTestCase.start_system_bus()
        self.address = os.environ['DBUS_SYSTEM_BUS_ADDRESS']
        self.bus_pid = DBusTestCase.system_bus_pid
        self.daemon, self.main = DBusTestCase.spawn_server_template(
            TEMPLATE, {}, stdout=subprocess.DEVNULL, system_bus=True)
        self.bus = dbus.bus.BusConnection(self.address)
        self.manager = dbus.Interface(self.bus.get_object(SERVICE, MANAGER_PATH), SERVICE)
        self.manager_mock = dbus.Interface(self.bus.get_object(SERVICE, MANAGER_PATH), MOCK_IFACE)
        self.settings = dbus.Interface(self.bus.get_object(SERVICE, SETTINGS_PATH),
                                       SERVICE + '.Settings')

    def add_profile(self, kind, name, settings=None):
        connection = {'connection': {'id': name, 'type': kind, 'uuid': str(uuid.uuid4())}}
        connection.update(settings or {kind: {}})
        return str(self.settings.AddConnection(
            dbus.Dictionary(connection, signature='sa{sv}')))

    def plan(self, profile, mode, reason=0, delay_ms=0):
        self.main.SetActivationPlan(profile, mode, dbus.UInt32(reason), dbus.UInt32(delay_ms),
                                    dbus_interface=MOCK_IFACE)

    def activate(self, profile):
        return str(self.manager.ActivateConnection(profile, '/', '/'))

    def active_profiles(self):
        result = []
        for path in self.bus.get_object(SERVICE, MANAGER_PATH).Get(
                SERVICE, 'ActiveConnections', dbus_interface=dbus.PROPERTIES_IFACE):
            active = self.bus.get_object(SERVICE, path)
            if active.Get(ACTIVE_IFACE, 'State', dbus_interface=dbus.PROPERTIES_IFACE) == 2:
                result.append(str(active.Get(ACTIVE_IFACE, 'Connection',
                                             dbus_interface=dbus.PROPERTIES_IFACE)))
        return result

    def active_connection(self, profile):
        for path in self.bus.get_object(SERVICE, MANAGER_PATH).Get(
                SERVICE, 'ActiveConnections', dbus_interface=dbus.PROPERTIES_IFACE):
            active = self.bus.get_object(SERVICE, path)
            if str(active.Get(ACTIVE_IFACE, 'Connection',
                              dbus_interface=dbus.PROPERTIES_IFACE)) == profile:
                return str(path)
        return ''

    def calls(self, method):
        return [str(args[0]) if args else '' for _, args in self.manager_mock.GetMethodCalls(method)]

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait(10)
        DBusTestCase.stop_dbus(self.bus_pid)


def serve():
    mock = NetworkManagerMock()
    out = sys.stdout
    out.write('address %s\n' % mock.address)
    out.flush()
    try:
        for line in sys.stdin:
            words = line.rstrip('\n').split(' ')
            command = words[0]
            if command == 'profile':
                reply = mock.add_profile(words[1], ' '.join(words[2:]))
            elif command == 'pppoe-on-wire':
                reply = mock.add_profile('802-3-ethernet', ' '.join(words[1:]),
                                         {'802-3-ethernet': {}, 'pppoe': {'username': 'u'}})
            elif command == 'plan':
                mock.plan(words[1], words[2], int(words[3]), int(words[4]))
                reply = 'ok'
            elif command == 'activate':
                reply = mock.activate(words[1])
            elif command == 'deactivate':
                mock.manager.DeactivateConnection(words[1])
                reply = 'ok'
            elif command == 'active-connection':
                reply = mock.active_connection(words[1])
            elif command == 'active':
                reply = ' '.join(mock.active_profiles())
            elif command == 'calls':
                reply = ' '.join(mock.calls(words[1]))
            else:
                reply = 'error: unknown command ' + command
            out.write(reply + '\n')
            out.flush()
    finally:
        mock.stop()


if __name__ == '__main__':
    serve()

'''NetworkManager for tests: python-dbusmock's template, whose activations come up at
once, come up late, fail with a reason or never end, as the test plans them for each
profile, and whose deactivations end them as NetworkManager does.'''

import dbus
from gi.repository import GLib

import dbusmock
from dbusmock import MOCK_IFACE
from dbusmock.templates import networkmanager as upstream
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 (the template's D-Bus methods)

ACTIVE_IFACE = upstream.ACTIVE_CONNECTION_IFACE
ACTIVATING, ACTIVATED, DEACTIVATED = 1, 2, 4
REASON_NONE, REASON_USER_DISCONNECTED = 1, 2


def load(mock, parameters):
    upstream.load(mock, parameters)
    manager = dbusmock.get_object(upstream.MANAGER_OBJ)
    manager.activate_connection = activate
    manager.deactivate_connection = deactivate
    manager.plans = {}
    manager.serial = 0


def change_state(path, state, reason):
    active = dbusmock.get_object(path)
    active.Set(ACTIVE_IFACE, 'State', dbus.UInt32(state))
    active.EmitSignal(ACTIVE_IFACE, 'StateChanged', 'uu', [dbus.UInt32(state), dbus.UInt32(reason)])


def forget(manager, path):
    '''Ends an active connection the way NetworkManager does: deactivated, then gone.'''
    actives = [p for p in manager.Get(upstream.MANAGER_IFACE, 'ActiveConnections') if p != path]
    manager.SetProperty(upstream.MANAGER_OBJ, upstream.MANAGER_IFACE, 'ActiveConnections',
                        dbus.Array(actives, signature='o'))
    manager.object_manager_emit_removed(path)
    manager.RemoveObject(path)


def activate(manager, profile, _device, specific):
    mode, reason, delay = manager.plans.get(str(profile), ('up', 0, 0))
    if mode == 'refuse':
        raise dbus.exceptions.DBusException('Not authorized to control networking.',
                                            name='org.freedesktop.NetworkManager.PermissionDenied')
    manager.serial += 1
    at_once = mode == 'up' and delay == 0
    path = manager.AddActiveConnection([], profile, specific, str(manager.serial),
                                       dbus.UInt32(ACTIVATED if at_once else ACTIVATING))

    def finish():
        if mode == 'up':
            change_state(path, ACTIVATED, REASON_NONE)
        else:
            # The signal says why; the object is gone before anyone may read its state.
            dbusmock.get_object(path).EmitSignal(ACTIVE_IFACE, 'StateChanged', 'uu',
                                                 [dbus.UInt32(DEACTIVATED), dbus.UInt32(reason)])
            forget(manager, path)
        return False

    if mode == 'fail' and delay == 0:
        finish()
    elif mode in ('up', 'fail') and delay > 0:
        GLib.timeout_add(delay, finish)
    return dbus.ObjectPath(path)


def deactivate(manager, path):
    if path not in manager.Get(upstream.MANAGER_IFACE, 'ActiveConnections'):
        raise dbus.exceptions.DBusException('The connection was not active.',
                                            name='org.freedesktop.NetworkManager.ConnectionNotActive')
    change_state(path, DEACTIVATED, REASON_USER_DISCONNECTED)
    forget(manager, path)


@dbus.service.method(MOCK_IFACE, in_signature='ssuu', out_signature='')
def SetActivationPlan(_self, profile, mode, reason, delay_ms):
    '''How activations of this profile end: "up", "fail" with the reason, after delay_ms
    (0: at once); "hang" (never); "refuse" (an error in answer to the call).'''
    manager = dbusmock.get_object(upstream.MANAGER_OBJ)
    manager.plans[str(profile)] = (str(mode), int(reason), int(delay_ms))

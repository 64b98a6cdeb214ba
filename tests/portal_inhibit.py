'''The desktop portal's Inhibit, as a python-dbusmock template

Inhibit() records the inhibition and exports its Request object at the
handle the caller expects (from its handle_token); Close() on that object
ends the inhibition. ListInhibitions() on the mock interface lists those
in force as (handle, window, flags, reason).

Parameters: "response": a Response signal with that code is sent on the
handle right after the answer, as a portal does whose backend refused
(2) or succeeded (0); without it none is sent, as older portals do.
'''

import dbus

from gi.repository import GLib
from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.inhibitions = {}
    mock.response = parameters.get('response')
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'version': dbus.UInt32(3)}, signature='sv'))


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, window, flags, options, sender=None):
    token = str(options.get('handle_token', f'request{len(self.inhibitions)}'))
    handle = f'{MAIN_OBJ}/request/{sender[1:].replace(".", "_")}/{token}'
    inhibitions = self.inhibitions

    def close(request):
        inhibitions.pop(handle, None)
        self.RemoveObject(handle)

    self.AddObject(handle, REQUEST_IFACE, {}, [('Close', '', '', close)])
    inhibitions[handle] = (window, flags, str(options.get('reason', '')))
    if self.response is not None:
        def respond():
            mockobject.objects[handle].EmitSignalDetailed(
                REQUEST_IFACE, 'Response', 'ua{sv}', [dbus.UInt32(self.response), dbus.Dictionary({}, signature='sv')],
                {'destination': sender})
            return False
        GLib.idle_add(respond)
    return dbus.ObjectPath(handle)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(osus)')
def ListInhibitions(self):
    return [(dbus.ObjectPath(h), w, f, r) for h, (w, f, r) in self.inhibitions.items()]

#!/usr/bin/python3
"""Checks lines of `snmpwalk -On` output against compiled MIB modules: every instance OID
must be what the module computes from the index values it decodes from it, and every value's
type must fit its object's syntax.  Usage: mib_check.py MODULE[,MODULE...] < walk-output.
Prints one line per fault and "checked N" at the end; exits 1 on any fault."""
import re
import sys

from pyasn1.type import univ
from pysnmp.proto import rfc1902
from pysnmp.smi import builder, view

KINDS = {
    'STRING': univ.OctetString, 'Hex-STRING': univ.OctetString, '""': univ.OctetString,
    'INTEGER': univ.Integer, 'OID': univ.ObjectIdentifier, 'Counter32': rfc1902.Counter32,
    'Gauge32': rfc1902.Gauge32, 'Timeticks': rfc1902.TimeTicks, 'IpAddress': rfc1902.IpAddress,
}


def main():
    mb = builder.MibBuilder()
    mb.loadModules(*sys.argv[1].split(','))
    mv = view.MibViewController(mb)
    faults = 0
    count = 0
    for line in sys.stdin:
        m = re.match(r'^\.?([\d.]+) = (?:([\w-]+): |(""))', line)
        if not m:
            continue
        oid = tuple(int(x) for x in m.group(1).split('.'))
        kind = m.group(2) or m.group(3)
        count += 1
        mod, sym, suffix = mv.getNodeLocation(oid)
        node, = mb.importSymbols(mod, sym)
        syntax = getattr(node, 'syntax', None)
        if syntax is None or kind not in KINDS or not isinstance(syntax, KINDS[kind]):
            print('type %s of %s (%s) does not fit' % (kind, m.group(1), sym))
            faults += 1
        if tuple(suffix) == (0,):
            continue
        emod, esym, _ = mv.getNodeLocation(oid[:len(oid) - len(suffix) - 1])
        entry, = mb.importSymbols(emod, esym)
        try:
            indices = entry.getIndicesFromInstId(tuple(suffix))
            again = tuple(entry.getInstIdFromIndices(*indices))
        except Exception as e:  # a suffix the module cannot decode
            print('index of %s (%s) not decoded: %s' % (m.group(1), sym, e))
            faults += 1
            continue
        if again != tuple(suffix):
            print('index of %s (%s) is %s by the module' % (m.group(1), sym, '.'.join(map(str, again))))
            faults += 1
    print('checked %d' % count)
    return 1 if faults or count == 0 else 0


if __name__ == '__main__':
    sys.exit(main())

-- The hub of the deployment commands' tests (qvxhub --seed): runs on DIR/jqsrv.db with
-- DIR/pxj.db attached as PXJ.  The hub itself (HUB) at 06.30.00; the tests set its VERSION
-- to 06.22.03 or 06.23.00 where they need an older one.
INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE, RESERVED, HOSTADDR) VALUES
  ('HUB', 'HUB', 'M', 'HS', '06.30.00', '', 'Y', 'FP=00', 'ip.pipe:#127.0.0.1[1918]<NM>hub</NM>'),
  ('RTEMS1', 'HUB', 'M', 'HS', '06.23.00', '', 'Y', 'FP=01', 'ip.pipe:#127.0.0.2[1918]<NM>rtems1</NM>'),
  -- OS agents: Windows and other systems, online and offline, at 06.22 and 06.23, with and
  -- without a fix level, behind the connecting server RTEMS1.
  ('Primary:WIN1:NT', 'RTEMS1', '', 'WA', '06.23.00', '', 'Y', 'FP=02;OS=Windows', 'ip.pipe:#10.0.0.1[1918]<NM>win1</NM>'),
  ('lnx1:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', 'FP=00;OS=Linux', 'ip.pipe:#10.0.0.2[1918]<NM>lnx1</NM>'),
  ('aix1:KUX', 'RTEMS1', '', 'UA', '06.23.00', '', 'Y', 'OS=AIX', 'ip.pipe:#10.0.0.3[1918]<NM>aix1</NM>'),
  ('old1:LZ', 'RTEMS1', '', 'LA', '06.22.00', '', 'Y', 'OS=Linux', 'ip.pipe:#10.0.0.4[1918]<NM>old1</NM>'),
  ('oldfp:LZ', 'RTEMS1', '', 'LA', '06.22.00', '', 'Y', 'FP=05;OS=Linux', 'ip.pipe:#10.0.0.5[1918]<NM>oldfp</NM>'),
  ('off1:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'N', 'OS=Linux', 'ip.pipe:#10.0.0.6[1918]<NM>off1</NM>'),
  ('nohost:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', 'OS=Linux', 'ip.pipe:#10.0.0.7[1918]'),
  ('vm1:YV', 'RTEMS1', '', 'YVE', '06.23.00', '', 'Y', 'OS=ESX', 'ip.pipe:#10.0.0.8[1918]<NM>vm1</NM>'),
  ('agent1:XY', 'lnx1:LZ', '', 'XY', '06.23.00', '', 'Y', '', 'ip.pipe:#10.0.0.2[1918]<NM>lnx1</NM>'),
  -- Hostile names, each an OS agent of its own.
  ('q''uote:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', '', '<NM>hq</NM>'),
  ('d"q;s*p%u_@x:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', '', '<NM>hd</NM>'),
  ('&apos;]]><&:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', '', '<NM>ha</NM>'),
  ('Zürich ✓ 日本:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', '', '<NM>hz</NM>'),
  ('line
end:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', '', '<NM>hl</NM>');

-- Deploy groups (class 2021) with members, bundle groups (2020).
INSERT INTO PXJ.TGROUP (ID, GRPNAME, GRPCLASS, TEXT, LSTUSRPRF) VALUES
  ('DG1', 'linuxfarm', '2021', 'Linux nodes', 'admin'),
  ('DG2', 'd''g "2"; *%_@', '2021', 'hostile', 'admin'),
  ('DG3', 'Zürich ✓ 日本', '2021', 'utf-8', 'admin'),
  ('DG4', 'empty', '2021', 'no members', 'admin'),
  ('BG1', 'osbundle', '2020', 'OS agents', 'admin'),
  ('BG2', 'b''g ]]> <&', '2020', 'hostile', 'admin');
INSERT INTO PXJ.TGROUPI (ID, GRPCLASS, OBJNAME, OBJCLASS, LSTUSRPRF, TABLENAME) VALUES
  ('DG1', '2021', 'lnx1:LZ', '2023', 'admin', 'TDPLYMEMBR'),
  ('DG1', '2021', 'Primary:WIN1:NT', '2023', 'admin', 'TDPLYMEMBR'),
  ('DG1', '2021', 'vm1:YV', '2023', 'admin', 'TDPLYMEMBR'),
  ('DG1', '2021', 'aix1:KUX', '2023', 'admin', 'TDPLYMEMBR'),
  ('DG2', '2021', 'q''uote:LZ', '2023', 'admin', 'TDPLYMEMBR'),
  ('DG3', '2021', 'Zürich ✓ 日本:LZ', '2023', 'admin', 'TDPLYMEMBR'),
  ('BG1', '2020', 'LA', '2022', 'admin', 'TDPLYBUNDL');

-- The answers the hub gives to deployment requests and previews (by command and node or
-- group id; without a row a request is accepted).
INSERT INTO PXJ.PXJSCRIPT (COMMAND, NODE, RETVAL, RETMSGID, RETMSGPARM, CONTEXT, CMDOPTIONS) VALUES
  ('PROBELINKSET', 'oldfp:LZ', '7', 'PXJC004E', 'oldfp:LZ,too busy', '', ''),
  ('PROBELINKSET', 'DG4', '5', 'PXJC004E', 'empty,no members', '', ''),
  ('PROBELINKSET', 'lnx1:LZ', '0', '', '',
   'instance=[
section=PXJACONN[{HOSTNAME=HUB1}{IPTUBEPORTNUMBER=1918}]
]', 'instance=[
section=PXJENV[{TRACE=ERROR}]
]'),
  ('PROBELINKSET', 'aix1:KUX', '19', '', 'aix1 os agent', '', ''),
  ('PROBELINKSET', 'vm1:YV', '21', '', 'no bundle', 'instance=web7[
section=PXJDFLTCFG[{PORT=1}]
]', ''),
  ('MAINT', 'lnx1:LZ', '0', '', '', '', ''),
  ('MAINT', 'aix1:KUX', '14', 'PXJC014E', 'a,b', '', ''),
  ('MAINT', 'oldfp:LZ', '21', 'PXJC021E', 'x,y', '', ''),
  ('MAINT', 'Primary:WIN1:NT', '19', 'PXJC019E', 'win1 agent', '', ''),
  ('MAINT', 'old1:LZ', '7', 'PXJC004E', 'old1,busy', '', ''),
  ('MAINT', 'DG4', '5', 'PXJC004E', 'empty,no members', '', '');

-- Framework bundle groups: FW's holds its member, FX's none, FY's a group named as the member;
-- FZ has none (DPLY_FRAMEWORK_PRODUCT picks the code).
INSERT INTO PXJ.TGROUP (ID, GRPNAME, GRPCLASS, TEXT, LSTUSRPRF) VALUES
  ('FWB', 'FWBundle', '2020', 'framework', 'admin'),
  ('FXB', 'FXBundle', '2020', 'framework without member', 'admin'),
  ('FYB', 'FYBundle', '2020', 'framework with a group member', 'admin');
INSERT INTO PXJ.TGROUPI (ID, GRPCLASS, OBJNAME, OBJCLASS, LSTUSRPRF, TABLENAME) VALUES
  ('FWB', '2020', 'FW', '2022', 'admin', 'TDPLYBUNDL'),
  ('FYB', '2020', 'FY', '2020', 'admin', 'TGROUP');

-- A node whose connection change the hub refuses with another RETVAL.
INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE, RESERVED, HOSTADDR) VALUES
  ('busy1:LZ', 'RTEMS1', '', 'LA', '06.23.00', '', 'Y', 'FP=00', 'ip.pipe:#10.0.0.9[1918]<NM>busy1</NM>');
INSERT INTO PXJ.PXJSCRIPT (COMMAND, NODE, RETVAL, RETMSGID, RETMSGPARM) VALUES
  ('PROBELINKSET', 'busy1:LZ', '7', 'PXJC004E', 'busy1:LZ,too busy'),
  ('MAINT', 'busy1:LZ', '7', 'PXJC004E', 'busy1:LZ,too busy');

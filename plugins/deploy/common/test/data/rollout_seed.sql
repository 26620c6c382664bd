-- Beside the deployment seed, for the prerequisite check and the restart of failed
-- deployments: a connecting server older than 06.23 with a node behind it, a node whose
-- connecting server the hub does not know, and deployments in each status (0 success, 1
-- failed, 2 in process, 3 queued, 4 failed with retry).
INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE, RESERVED, HOSTADDR) VALUES
  ('RTOLD', 'HUB', 'M', 'HS', '06.22.09', '', 'Y', 'FP=03', 'ip.pipe:#127.0.0.3[1918]<NM>rtold</NM>'),
  ('behind1:LZ', 'RTOLD', '', 'LA', '06.23.00', '', 'Y', 'OS=Linux', 'ip.pipe:#10.0.0.10[1918]<NM>behind1</NM>'),
  ('stray1:LZ', 'RTGONE', '', 'LA', '06.23.00', '', 'Y', 'OS=Linux', 'ip.pipe:#10.0.0.11[1918]<NM>stray1</NM>');
INSERT INTO PXJ.PXJSCRIPT (COMMAND, NODE, RETVAL, RETMSGID, RETMSGPARM) VALUES
  ('VETREADINESS', 'aix1:KUX', '19', 'PXJC019E', 'aix1:KUX'),
  ('VETREADINESS', 'oldfp:LZ', '40', 'PXJC040E', 'oldfp:LZ,06.22.00'),
  ('VETREADINESS', 'old1:LZ', '7', 'PXJC004E', 'old1,busy');
INSERT INTO PXJ.PXJDYST (GTRANSID, STATUS, COMMAND, TARGETMSN, NODEID, PRODUCT, VERSION, CONTEXT, CMDOPTIONS, USERID) VALUES
  ('T0', '0', 'INSTALL', 'web1:LZ', 'web1:LZ', 'LZ', '062300000', 'Linux', 'DEPLOY', 'admin'),
  ('T1A', '1', 'INSTALL', 'web1:LZ', 'web1:LZ', 'LZ', '062300000', 'Linux', 'DEPLOY', 'admin'),
  ('T1B', '1', 'INSTALL', 'web2:LZ', 'web2:LZ', 'LZ', '062300000', 'Linux', 'CREATENODE', 'admin'),
  ('T1C', '1', 'REMOVE', 'web1:LZ', 'web1:LZ', 'UL', '062300000', 'AIX', 'REMOVEINSTANCE', 'admin'),
  ('T1D', '1', 'START', 'q''web:LZ', 'q''web:LZ', 'LZ', '06.23', 'Linux', 'START', 'admin'),
  ('T2', '2', 'INSTALL', 'web1:LZ', 'web1:LZ', 'LZ', '062300000', 'Linux', 'DEPLOY', 'admin'),
  ('T3', '3', 'INSTALL', 'web3:LZ', 'web3:LZ', 'LZ', '062300000', 'Linux', 'DEPLOY', 'admin'),
  ('T4', '4', 'INSTALL', 'web1:LZ', 'web1:LZ', 'LZ', '062300000', 'Linux', 'DEPLOY', 'admin');
INSERT OR REPLACE INTO TSYSINFO (NAME, VALUE) VALUES ('System Type', 'Linux 6.1.0');

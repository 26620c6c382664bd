package com.quorvex.vantrel.qvx.workspace.cli;

import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;

/**
 * The tests' stand-in for the portal's command-line class: prints what it was started with,
 * one item a line, and exits with the status QVX_STANDIN_EXIT names ("kill": SIGKILL itself).
 *
 *   ARG hex          each argument's UTF-8 bytes in hexadecimal; the one after "-P" as
 *   ARG sha256:hex   the SHA-256 digest of its bytes
 *   CMDLINE hex      the bytes of /proc/self/cmdline
 *   PARENTCMDLINE hex       the bytes of its parent's (the command-line host's) cmdline
 *   JVMARG text      each input argument of the JVM
 *   CLASSPATH text   java.class.path
 *   PLANTED loaded|absent   whether QvxPlantedClass (a class of the working folder) loads
 *   AGENT ran|none   whether the tests' Java agent ran
 *   PERFDATA file|none      whether the JVM's performance data file is there
 */
public final class WorkspaceImportExportCLI {
    private WorkspaceImportExportCLI() {}

    private static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) s.append(String.format("%02x", b & 0xff));
        return s.toString();
    }

    public static void main(String[] args) throws Exception {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < args.length; ++i) {
            byte[] bytes = args[i].getBytes(StandardCharsets.UTF_8);
            if (i > 0 && args[i - 1].equals("-P"))
                out.append("ARG sha256:").append(hex(MessageDigest.getInstance("SHA-256").digest(bytes)));
            else
                out.append("ARG ").append(hex(bytes));
            out.append('\n');
        }
        out.append("CMDLINE ").append(hex(Files.readAllBytes(Paths.get("/proc/self/cmdline")))).append('\n');
        long parent = ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(0L);
        out.append("PARENTCMDLINE ").append(hex(Files.readAllBytes(Paths.get("/proc/" + parent + "/cmdline")))).append('\n');
        for (String a : ManagementFactory.getRuntimeMXBean().getInputArguments()) out.append("JVMARG ").append(a).append('\n');
        out.append("CLASSPATH ").append(System.getProperty("java.class.path")).append('\n');
        boolean planted;
        try {
            Class.forName("QvxPlantedClass");
            planted = true;
        } catch (ClassNotFoundException e) {
            planted = false;
        }
        out.append("PLANTED ").append(planted ? "loaded" : "absent").append('\n');
        out.append("AGENT ").append(System.getProperty("qvx.agent.ran") != null ? "ran" : "none").append('\n');
        Path perf = Paths.get(System.getProperty("java.io.tmpdir"), "hsperfdata_" + System.getProperty("user.name"),
                              Long.toString(ProcessHandle.current().pid()));
        out.append("PERFDATA ").append(Files.exists(perf) ? "file" : "none").append('\n');
        System.out.print(out);
        System.out.flush();
        String exit = System.getenv("QVX_STANDIN_EXIT");
        if ("kill".equals(exit)) {
            new ProcessBuilder("kill", "-KILL", Long.toString(ProcessHandle.current().pid())).start().waitFor();
            Thread.sleep(60000);
        }
        System.exit(exit == null || exit.isEmpty() ? 0 : Integer.parseInt(exit));
    }
}

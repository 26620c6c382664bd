// cdpagent: the configuration-driven monitoring agent.
int agentMain(int argc, char **argv);

int main(int argc, char **argv) { return agentMain(argc, argv); }

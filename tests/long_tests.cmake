# Read by ctest after the end-to-end tests are listed: the longest of them start first (a
# fresh build has no timings of its own to order them by).  Names of tests that no longer
# exist are passed over.
set_tests_properties(
    AvailabilityAgent.AHungTestParksTenCopiesThenWaitsForOneToEnd
    AgentActions.TimeOutParkingAndTheLimitOfTen
    JavaAgent.HttpJdbcAndRestGroupsTheirTasksAndBadSettings
    AgentPing.LoopbackSweepAgreesWithFping
    AvailabilityAgent.BusyLoopIsItsShareOfTheMachine
    ScriptAgent.ScriptThatOutlivesItsTimeOut
    AgentPing.StatusCodesOfTheFileCases
    AgentPing.EditsArePickedUp
    AgentPing.ASecondAgentOnTheSameListChangesNothing
    AgentLogfileSubnodes.AddRemoveAndAddAgain
    AgentLogfile.FollowsTheNameAsTailDoes
    AgentLogfile.PureEventsOnceEachAndSamplesPerSource
    AgentLogfile.TestBuildsOfTheEngineReport29And28
    AgentCim.PolledGroupOverATableOfAnswers
    AgentLogfileRWGClient.FloodDuplicateKeysAndPriority
    SocketAgent.SubnodeTrafficWhileSubnodesComeAndGoAndClientsRestart
  PROPERTIES COST 100)

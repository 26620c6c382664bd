# Read by ctest in every test folder after its tests are listed: the longest tests start first
# (a fresh build has no timings of its own to order them by), so that none of them starts last
# and holds up the end of a configuration's run.  Each folder sets the names it lists; the
# others are passed over.
set(cdp_long_tests
    AvailabilityAgent.AHungTestParksTenCopiesThenWaitsForOneToEnd
    AgentActions.TimeOutParkingAndTheLimitOfTen
    JavaAgent.HttpJdbcAndRestGroupsTheirTasksAndBadSettings
    JavaAgent.LargeAndHungResources
    AgentPing.LoopbackSweepAgreesWithFping
    AvailabilityAgent.BusyLoopIsItsShareOfTheMachine
    ScriptAgent.ScriptThatOutlivesItsTimeOut
    AgentPing.StatusCodesOfTheFileCases
    AgentPing.EditsArePickedUp
    AgentPing.ASecondAgentOnTheSameListChangesNothing
    AgentLogfileRWGClient.ReinitialisationsLoseAndDoubleNoLine
    AgentLogfileSubnodes.AddRemoveAndAddAgain
    AgentLogfile.FollowsTheNameAsTailDoes
    AgentLogfile.PureEventsOnceEachAndSamplesPerSource
    AgentLogfile.TestBuildsOfTheEngineReport29And28
    AgentCim.PolledGroupOverATableOfAnswers
    AgentLogfileRWGClient.FloodDuplicateKeysAndPriority
    SocketAgent.SubnodeTrafficWhileSubnodesComeAndGoAndClientsRestart
    JavaAgent.JmxGroupsAndTasksAgainstASecondJvm
    AgentCim.LocalAuthenticationRefusalsAndHostileChallenges
    AgentPing.LateRepliesAndAnotherPingersRepliesDoNotCount
    SshAgent.ChangedHostKeyIsRefusedAlsoAfterARestart
    AgentFormula.LongOperatorChainsAreRefusedAndTheAgentRunsOn
    HubRelay.AFileOf33000ChunksMovesBothWaysIn128ChunkRounds
    XfrcmdAgent.RequestsAgainstTheHubsOwnSoapService
    AgentActionsWithOutputLimit.OutputBeyondTheLimitIsDropped
    ReadmeTour.RunsAsWritten
    AgentEnvironment.AddedAndRemovedSectionsLeaveTheEnvironmentAsItWas
    # The plug-in hosts under valgrind (release only) and the other long command tests
    DeployCommandMemcheck.assignprobelink
    DeployCommandMemcheck.refreshcore
    InstallRecordMemcheck.ResetUnderValgrind
    PropsMemcheck.OneEditUnderValgrind
    JcCredentials.HostAndPlugInsPassMemcheck
    DeployMemcheck.HelpersFreeTheHostsTextsOnce
    PropsCommands.CommandLinesPrintRunAndSave
    JcVectors.AssociationAndAssignmentCommandsPassTheirOptionsAndBoundedMemory
    # Unit tests
    FloodControl.UnsummarisedEventsOutgrowTheSizeButNotTheCap
    TreeDepthTest.ChainsUpToTheBoundEvaluateAndLongerOnesAreRefused
    Cases/FatalDescription.EndsOnSigtermWithTheFatalMessage/nested100000
    ProviderServer.AClientThatStopsReadingIsStartedAgain
    ProviderServer.RestartsOnceAtATimeUpToTheLimit
    SnmpCraftedResponder.DecreasingOidsAllowedEndAtTheWalksBound
    ServerStubs.BodyCutAtEveryLengthIsRefusedBeforeTheRoutine
    KeyFiles.ListOperationsOnEightThreads)
set_tests_properties(${cdp_long_tests} PROPERTIES COST 100)

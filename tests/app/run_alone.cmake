# Read by ctest after the discovered tests of this folder are known.
set_tests_properties(SilentFeedbackService.HoldsUpNoOtherCallAndEachReportAnswersByItsLimit
                     DeviceLane.PollsQueuedBehindAHungAdbAnswerByTheirLimit PROPERTIES RUN_SERIAL TRUE)

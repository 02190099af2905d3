# The TURN client against a real coturn on loopback, started by the test.
vc_add_test(NAME rtc_ice_turn_test SOURCES turn_client_test.cpp LIBS vc_rtc_ice_turn LABELS "unit;tsan" TIMEOUT 180)

# The TURN client against a real coturn on loopback, started by the test.
vc_add_test(NAME rtc_ice_turn_test SOURCES turn_client_test.cpp LIBS vc_rtc_ice_turn LABELS "unit;tsan" TIMEOUT 180)
# Not a test: prints relay throughput through coturn next to bare UDP on loopback.
add_executable(rtc_ice_turn_bench ${CMAKE_CURRENT_LIST_DIR}/turn_bench.cpp)
target_link_libraries(rtc_ice_turn_bench PRIVATE vc_rtc_ice_turn GTest::gtest)

# ICE over TCP: RFC 4571 framing on a TCP stream (active and accepted connections), the shared
# passive listener that hands each connection to its agent by the first STUN USERNAME, and one
# agent's connections behind a single PacketConn.
add_library(vc_rtc_ice_tcp STATIC ${CMAKE_CURRENT_LIST_DIR}/tcp_conn.cpp ${CMAKE_CURRENT_LIST_DIR}/tcp_agent_conn.cpp)
target_link_libraries(vc_rtc_ice_tcp PUBLIC vc_rtc_ice)

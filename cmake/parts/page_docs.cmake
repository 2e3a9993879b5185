# Page documents: the check that the committed page-document fixtures are
# exactly what the reference Yjs makes (they feed the plain-text tests).
brantle_node_tests(interop_page_docs page_docs "" 120)

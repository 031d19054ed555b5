// The module entry points live in Module.cpp; this unit only pulls them in.

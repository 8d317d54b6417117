// The module's entry points; filled in with the hosting of the class.

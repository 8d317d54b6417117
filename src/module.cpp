// Molvane.so: the component's code comes whole from molvane-component; this
// file only anchors the module target.

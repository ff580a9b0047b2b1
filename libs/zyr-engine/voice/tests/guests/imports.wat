;; Declares an import; the host defines nothing, so the module cannot be prepared.
(module
  (import "env" "log_line" (func $log (param i32)))
  (memory (export "memory") 1)
  (func (export "abi_version") (result i32) (i32.const 1)))

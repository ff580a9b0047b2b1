;; Exports a global under the name the linear memory should have.
(module
  (memory 1)
  (global (export "memory") i32 (i32.const 0))
  (func (export "abi_version") (result i32) (i32.const 1)))

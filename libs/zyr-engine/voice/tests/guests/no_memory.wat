;; Reports the right ABI version but exports no memory.
(module
  (memory 1)
  (func (export "abi_version") (result i32) (i32.const 1)))
